// The composer: a plain content-editable field in which mentions sit as chips
// that cannot be edited, the attachments and drop target above it, and the tool
// row with the mention button, the context gauge, the pickers and send/stop.
// Every key it handles first passes the input-method guard, so confirming a
// candidate with Enter never sends.
import { ArrowUp, AtSign, Paperclip, Square, X } from "lucide-react";
import {
  useEffect,
  useImperativeHandle,
  useMemo,
  useRef,
  useState,
  type ClipboardEvent,
  type KeyboardEvent,
  type Ref,
} from "react";
import type { Attachment } from "../../engine/messages";
import { ImeEnterGuard } from "../../shell/auth/ime_enter_guard";
import { fallbackModels, getModelCatalog, type ModelInfo } from "../../shell/models/catalog";
import type { ChatSettings } from "../../shell/models/chat_settings";
import type { TurnStats } from "../../shell/models/stream_state";
import {
  fillComposer,
  insertChipAt,
  insertTextAt,
  placeCaret,
  rangeAtEnd,
  rangeInside,
  readComposerValue,
  type ComposerValue,
} from "./content";
import { ContextGauge } from "./context_gauge";
import { ModelPicker, ReasoningPicker } from "./model_pickers";

export const TEXT_PLACEHOLDER = "问点什么…   @ 引用资料 · Enter 发送 · Shift+Enter 换行";
export const TEXT_DROP = "松开以附加文件";
export const TEXT_REMOVE_ATTACHMENT = "移除附件";
export const TEXT_MENTION_BUTTON = "引用资料 / 文件夹";
export const TEXT_SEND = "发送 (Enter)";
export const TEXT_STOP = "中断生成";

export interface ChatInputHandle {
  /** Replaces the content; mention tokens become chips; the caret goes to the end. */
  setText(text: string): void;
  /** Inserts a chip at the caret saved when "@" was pressed, else at the end. */
  insertChip(name: string, key: string): void;
  getValue(): ComposerValue;
  focus(): void;
  clear(): void;
}

/** What the composer needs of the model catalog. */
export interface ModelSource {
  list(): Promise<ModelInfo[]>;
}

export interface ChatInputProps {
  ref?: Ref<ChatInputHandle>;
  streaming: boolean;
  stats?: TurnStats | null;
  settings: ChatSettings;
  onSettingsChange: (patch: Partial<ChatSettings>) => void;
  onSend: (text: string, mentionKeys: string[]) => void;
  onCancel: () => void;
  /** "@" was pressed or the mention button clicked: open the picker. */
  onMentionTrigger: () => void;
  onContentChange?: (value: ComposerValue) => void;
  attachments?: readonly Attachment[];
  onRemoveAttachment?: (absPath: string) => void;
  isDragging?: boolean;
  /** The catalog asked once for the model list; the shared one unless given. */
  modelSource?: ModelSource;
  /** The input-method guard (tests give one with their own clock). */
  imeGuard?: ImeEnterGuard;
}

export function ChatInput({
  ref,
  streaming,
  stats,
  settings,
  onSettingsChange,
  onSend,
  onCancel,
  onMentionTrigger,
  onContentChange,
  attachments = [],
  onRemoveAttachment,
  isDragging = false,
  modelSource,
  imeGuard,
}: ChatInputProps) {
  const fieldRef = useRef<HTMLDivElement>(null);
  const savedRange = useRef<Range | null>(null);
  const [empty, setEmpty] = useState(true);
  const [models, setModels] = useState<readonly ModelInfo[]>(fallbackModels);
  const guard = useMemo(() => imeGuard ?? new ImeEnterGuard(), [imeGuard]);

  // The latest props, for handlers that outlive a render.
  const latest = useRef({ streaming, onSend, onContentChange, onMentionTrigger });
  latest.current = { streaming, onSend, onContentChange, onMentionTrigger };

  const sourceRef = useRef(modelSource);
  useEffect(() => {
    let live = true;
    (sourceRef.current ?? getModelCatalog())
      .list()
      .then((list) => {
        if (live && list.length > 0) setModels(list);
      })
      .catch(() => undefined);
    return () => {
      live = false;
    };
  }, []);

  const field = () => fieldRef.current;

  function readValue(): ComposerValue {
    const root = field();
    return root ? readComposerValue(root) : { text: "", mentionKeys: [] };
  }

  function changed(): void {
    const value = readValue();
    setEmpty(value.text.trim() === "");
    latest.current.onContentChange?.(value);
  }

  function send(): void {
    if (latest.current.streaming) return;
    const value = readValue();
    const text = value.text.trim();
    if (text === "") return;
    latest.current.onSend(text, value.mentionKeys);
  }

  useImperativeHandle(ref, () => ({
    setText(text) {
      const root = field();
      if (!root) return;
      fillComposer(root, text);
      savedRange.current = null;
      root.focus();
      placeCaret(root, rangeAtEnd(root));
      changed();
    },
    insertChip(name, key) {
      const root = field();
      if (!root) return;
      root.focus();
      const saved = savedRange.current;
      const range = saved && root.contains(saved.commonAncestorContainer) ? saved : rangeAtEnd(root);
      placeCaret(root, insertChipAt(range, name, key));
      savedRange.current = null;
      changed();
    },
    getValue: readValue,
    focus() {
      field()?.focus();
    },
    clear() {
      const root = field();
      if (!root) return;
      root.replaceChildren();
      savedRange.current = null;
      changed();
    },
  }));

  function onKeyDown(event: KeyboardEvent<HTMLDivElement>): void {
    if (guard.isImeEnter(event)) {
      // Just after a composition the press is no longer the input method's: keep
      // it from breaking the line, without sending.
      const composing = event.nativeEvent.isComposing || event.keyCode === 229;
      if (!composing && event.key === "Enter" && !event.shiftKey) event.preventDefault();
      return;
    }
    if (event.key === "Enter" && !event.shiftKey) {
      event.preventDefault();
      send();
      return;
    }
    if (event.key === "@") {
      event.preventDefault();
      const root = field();
      const range = root ? rangeInside(root) : null;
      savedRange.current = range ? range.cloneRange() : null;
      latest.current.onMentionTrigger();
    }
  }

  function onPaste(event: ClipboardEvent<HTMLDivElement>): void {
    event.preventDefault();
    const text = event.clipboardData.getData("text/plain");
    const root = field();
    if (!text || !root) return;
    const range = rangeInside(root) ?? rangeAtEnd(root);
    placeCaret(root, insertTextAt(range, text));
    changed();
  }

  const canSend = !empty && !streaming;
  // The focus shows as the field's own ring, the one every control draws; the composer's
  // frame stays as it is, so that the two do not draw nested frames.
  return (
    <div
      data-testid="chat-input"
      className="relative rounded-xl border border-border bg-card text-card-foreground shadow-edge"
    >
      {isDragging && (
        <div className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-primary bg-primary/5 text-sm text-primary">
          {TEXT_DROP}
        </div>
      )}
      {attachments.length > 0 && (
        <div className="flex flex-wrap gap-1.5 px-3 pt-3" data-testid="composer-attachments">
          {attachments.map((file) => (
            <span
              key={file.absPath}
              title={file.absPath}
              className="inline-flex items-center gap-1 rounded-md border border-border bg-muted px-2 py-0.5 text-xs"
            >
              <Paperclip className="h-3 w-3 shrink-0" aria-hidden="true" />
              <span className="max-w-[200px] truncate">{file.name}</span>
              <button
                type="button"
                title={TEXT_REMOVE_ATTACHMENT}
                aria-label={TEXT_REMOVE_ATTACHMENT}
                onClick={() => onRemoveAttachment?.(file.absPath)}
                className="rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
              >
                <X className="h-3 w-3" aria-hidden="true" />
              </button>
            </span>
          ))}
        </div>
      )}
      <div className="relative px-3 pt-2">
        {empty && (
          <div
            aria-hidden="true"
            data-testid="composer-placeholder"
            className="pointer-events-none absolute top-2 right-3 left-3 text-[15px] leading-6 whitespace-pre text-muted-foreground"
          >
            {TEXT_PLACEHOLDER}
          </div>
        )}
        <div
          ref={fieldRef}
          role="textbox"
          aria-multiline="true"
          aria-label="消息"
          contentEditable
          suppressContentEditableWarning
          data-testid="composer-field"
          onKeyDown={onKeyDown}
          onPaste={onPaste}
          onInput={changed}
          onCompositionStart={guard.onCompositionStart}
          onCompositionEnd={guard.onCompositionEnd}
          className="max-h-[160px] min-h-[48px] overflow-y-auto text-[15px] leading-6 break-words whitespace-pre-wrap"
        />
      </div>
      <div className="flex items-center gap-1 px-2 pt-1 pb-2">
        <button
          type="button"
          title={TEXT_MENTION_BUTTON}
          aria-label={TEXT_MENTION_BUTTON}
          onClick={() => {
            savedRange.current = null;
            onMentionTrigger();
          }}
          className="inline-flex h-7 w-7 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-accent-foreground"
        >
          <AtSign className="h-4 w-4" aria-hidden="true" />
        </button>
        <div className="flex-1" />
        <ContextGauge models={models} modelId={settings.model} stats={stats} />
        <ModelPicker models={models} settings={settings} streaming={streaming} onSettingsChange={onSettingsChange} />
        <ReasoningPicker models={models} settings={settings} streaming={streaming} onSettingsChange={onSettingsChange} />
        {streaming ? (
          <button
            type="button"
            title={TEXT_STOP}
            aria-label={TEXT_STOP}
            data-testid="composer-stop"
            onClick={onCancel}
            className="ml-1 inline-flex h-8 w-8 items-center justify-center rounded-full bg-destructive text-destructive-foreground hover:bg-destructive/90"
          >
            <Square className="h-3.5 w-3.5 fill-current" aria-hidden="true" />
          </button>
        ) : (
          <button
            type="button"
            title={TEXT_SEND}
            aria-label={TEXT_SEND}
            data-testid="composer-send"
            disabled={!canSend}
            onClick={send}
            className="ml-1 inline-flex h-8 w-8 items-center justify-center rounded-full bg-primary text-primary-foreground hover:bg-primary/90 disabled:cursor-not-allowed disabled:opacity-40"
          >
            <ArrowUp className="h-4 w-4" aria-hidden="true" />
          </button>
        )}
      </div>
    </div>
  );
}
