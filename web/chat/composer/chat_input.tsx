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
  type RefObject,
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
  const models = useModelList(modelSource);
  const draft = useComposerDraft({ streaming, onSend, onContentChange, onMentionTrigger });
  useComposerHandle(ref, draft);
  const guard = useMemo(() => imeGuard ?? new ImeEnterGuard(), [imeGuard]);
  const keys = composerKeys(draft, guard);
  // The focus shows as the field's own ring, the one every control draws; the composer's
  // frame stays as it is, so that the two do not draw nested frames.
  return (
    <div
      data-testid="chat-input"
      className="relative rounded-xl border border-border bg-card text-card-foreground shadow-edge"
    >
      {isDragging && <DropOverlay />}
      {attachments.length > 0 && <AttachmentChips attachments={attachments} onRemove={onRemoveAttachment} />}
      <ComposerField draft={draft} guard={guard} onKeyDown={keys.onKeyDown} onPaste={keys.onPaste} />
      <div className="flex items-center gap-1 px-2 pt-1 pb-2">
        <MentionButton
          onClick={() => {
            draft.savedRange.current = null;
            onMentionTrigger();
          }}
        />
        <div className="flex-1" />
        <ContextGauge models={models} modelId={settings.model} stats={stats} />
        <ModelPicker models={models} settings={settings} streaming={streaming} onSettingsChange={onSettingsChange} />
        <ReasoningPicker models={models} settings={settings} streaming={streaming} onSettingsChange={onSettingsChange} />
        <SendOrStop streaming={streaming} canSend={!draft.empty && !streaming} onSend={draft.send} onCancel={onCancel} />
      </div>
    </div>
  );
}

/** The catalog's model list, asked once; the fallback list until it answers, and when it fails or answers none. */
function useModelList(modelSource: ModelSource | undefined): readonly ModelInfo[] {
  const [models, setModels] = useState<readonly ModelInfo[]>(fallbackModels);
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
  return models;
}

type DraftProps = Pick<ChatInputProps, "streaming" | "onSend" | "onContentChange" | "onMentionTrigger">;

/** The field's content as a draft: its element, the caret saved when "@" was pressed, and whether it is empty. */
interface ComposerDraft {
  fieldRef: RefObject<HTMLDivElement | null>;
  savedRange: RefObject<Range | null>;
  /** The latest props, for handlers that outlive a render. */
  latest: RefObject<DraftProps>;
  empty: boolean;
  readValue: () => ComposerValue;
  /** After every change of the content: the empty state and the owner's `onContentChange`. */
  changed: () => void;
  /** Hands the trimmed text and its mentions to `onSend`, unless a turn streams or the text is blank. */
  send: () => void;
}

function useComposerDraft(props: DraftProps): ComposerDraft {
  const fieldRef = useRef<HTMLDivElement>(null);
  const savedRange = useRef<Range | null>(null);
  const [empty, setEmpty] = useState(true);
  const latest = useRef(props);
  latest.current = props;

  function readValue(): ComposerValue {
    const root = fieldRef.current;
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

  return { fieldRef, savedRange, latest, empty, readValue, changed, send };
}

/** What the owner may do with the field through its ref. */
function useComposerHandle(ref: Ref<ChatInputHandle> | undefined, draft: ComposerDraft): void {
  const { fieldRef, savedRange, changed } = draft;
  useImperativeHandle(ref, () => ({
    setText(text) {
      const root = fieldRef.current;
      if (!root) return;
      fillComposer(root, text);
      savedRange.current = null;
      root.focus();
      placeCaret(root, rangeAtEnd(root));
      changed();
    },
    insertChip(name, key) {
      const root = fieldRef.current;
      if (!root) return;
      root.focus();
      const saved = savedRange.current;
      const range = saved && root.contains(saved.commonAncestorContainer) ? saved : rangeAtEnd(root);
      placeCaret(root, insertChipAt(range, name, key));
      savedRange.current = null;
      changed();
    },
    getValue: draft.readValue,
    focus() {
      fieldRef.current?.focus();
    },
    clear() {
      const root = fieldRef.current;
      if (!root) return;
      root.replaceChildren();
      savedRange.current = null;
      changed();
    },
  }));
}

/**
 * The field's keys: Enter sends and Shift+Enter breaks the line (both only past the
 * input-method guard), "@" saves the caret and opens the picker; a paste goes in as plain text.
 */
function composerKeys(draft: ComposerDraft, guard: ImeEnterGuard) {
  const { fieldRef, savedRange, latest } = draft;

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
      draft.send();
      return;
    }
    if (event.key === "@") {
      event.preventDefault();
      const root = fieldRef.current;
      const range = root ? rangeInside(root) : null;
      savedRange.current = range ? range.cloneRange() : null;
      latest.current.onMentionTrigger();
    }
  }

  function onPaste(event: ClipboardEvent<HTMLDivElement>): void {
    event.preventDefault();
    const text = event.clipboardData.getData("text/plain");
    const root = fieldRef.current;
    if (!text || !root) return;
    const range = rangeInside(root) ?? rangeAtEnd(root);
    placeCaret(root, insertTextAt(range, text));
    draft.changed();
  }

  return { onKeyDown, onPaste };
}

function DropOverlay() {
  return (
    <div className="pointer-events-none absolute inset-0 z-10 flex items-center justify-center rounded-xl border-2 border-dashed border-primary bg-primary/5 text-sm text-primary">
      {TEXT_DROP}
    </div>
  );
}

function AttachmentChips({ attachments, onRemove }: { attachments: readonly Attachment[]; onRemove?: (absPath: string) => void }) {
  return (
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
            onClick={() => onRemove?.(file.absPath)}
            className="rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
          >
            <X className="h-3 w-3" aria-hidden="true" />
          </button>
        </span>
      ))}
    </div>
  );
}

interface ComposerFieldProps {
  draft: ComposerDraft;
  guard: ImeEnterGuard;
  onKeyDown: (event: KeyboardEvent<HTMLDivElement>) => void;
  onPaste: (event: ClipboardEvent<HTMLDivElement>) => void;
}

/** The content-editable field, with the placeholder over it while it is empty. */
function ComposerField({ draft, guard, onKeyDown, onPaste }: ComposerFieldProps) {
  return (
    <div className="relative px-3 pt-2">
      {draft.empty && (
        <div
          aria-hidden="true"
          data-testid="composer-placeholder"
          className="pointer-events-none absolute top-2 right-3 left-3 text-[15px] leading-6 whitespace-pre text-muted-foreground"
        >
          {TEXT_PLACEHOLDER}
        </div>
      )}
      <div
        ref={draft.fieldRef}
        role="textbox"
        aria-multiline="true"
        aria-label="消息"
        contentEditable
        suppressContentEditableWarning
        data-testid="composer-field"
        onKeyDown={onKeyDown}
        onPaste={onPaste}
        onInput={draft.changed}
        onCompositionStart={guard.onCompositionStart}
        onCompositionEnd={guard.onCompositionEnd}
        className="max-h-[160px] min-h-[48px] overflow-y-auto text-[15px] leading-6 break-words whitespace-pre-wrap"
      />
    </div>
  );
}

function MentionButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      title={TEXT_MENTION_BUTTON}
      aria-label={TEXT_MENTION_BUTTON}
      onClick={onClick}
      className="inline-flex h-7 w-7 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-accent-foreground"
    >
      <AtSign className="h-4 w-4" aria-hidden="true" />
    </button>
  );
}

interface SendOrStopProps {
  streaming: boolean;
  canSend: boolean;
  onSend: () => void;
  onCancel: () => void;
}

/** Stop while a turn streams, else send (disabled while the field is empty). */
function SendOrStop({ streaming, canSend, onSend, onCancel }: SendOrStopProps) {
  if (streaming) {
    return (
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
    );
  }
  return (
    <button
      type="button"
      title={TEXT_SEND}
      aria-label={TEXT_SEND}
      data-testid="composer-send"
      disabled={!canSend}
      onClick={onSend}
      className="ml-1 inline-flex h-8 w-8 items-center justify-center rounded-full bg-primary text-primary-foreground hover:bg-primary/90 disabled:cursor-not-allowed disabled:opacity-40"
    >
      <ArrowUp className="h-4 w-4" aria-hidden="true" />
    </button>
  );
}
