// The page of the view "chat": with an active conversation its header, banners,
// message list and composer area; without one the new-conversation page. It sends
// (creating the conversation on the first send), takes dropped files, follows the
// end of the list, copies, branches, exports, previews output images and opens
// the rewind dialog under a user message.
import { ChevronDown } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState, type ReactNode, type RefObject } from "react";
import type { Attachment } from "../../engine/messages";
import { dialog, fs, webview } from "../../platform";
import { toast } from "../../shell/kit";
import { loadChatSettings, saveChatSettings, type ChatSettings } from "../../shell/models/chat_settings";
import { getStreamState, saveScrollPosition } from "../../shell/models/stream_state";
import { ApprovalHost } from "../approvals";
import { useChat, useMessages } from "../bindings";
import { ChatFooterBar, ChatInput, MentionPicker, mentionRegistry, TodoStrip, useMentionRefs, type ChatInputHandle } from "../composer";
import {
  branchConversation,
  createConversation,
  DEFAULT_CONVERSATION_TITLE,
  loadConversations,
  setPendingWorkdir,
  truncateFromMessage,
  useConversationState,
} from "../conversation_store";
import { extractMentions, mentionKey, mentionsToPlainText, type MentionRef } from "../mentions";
import { errorMessage, openConversationFolder } from "../open_folder";
import { requestScrollToEnd, useFollowSignals, useShowBottomButton } from "../virtual_list";
import { BudgetBanner, ChatHeader, ErrorBanner } from "./chat_header";
import { addDroppedFiles, isInside } from "./drops";
import { ImagePreviewDialog, type PreviewImage } from "./image_preview_dialog";
import { conversationToMarkdown, markdownFileName } from "./markdown_export";
import { MessageList } from "./message_list";
import { NewChatPage } from "./new_chat_page";
import { applyRewindResult, type RewindResult } from "./rewind_result";
import { ScrollFollower } from "./scroll_follow";
import { onComposerFocusRequest, takeComposerFocusRequest } from "../composer_focus";

const RewindDialog = lazy(() => import("../../file_history/rewind_dialog").then((m) => ({ default: m.RewindDialog })));

export const CHAT_PANEL_ID = "chat-panel";
const NO_TITLE = "未选中对话";

async function copyText(text: string): Promise<void> {
  try {
    await navigator.clipboard.writeText(mentionsToPlainText(text));
  } catch {
    // copy actions of the messages fail silently
  }
}

/** Follows the webview's file drags for the page's whole life. */
function useFileDrops(onDrop: (paths: string[]) => void, setDragging: (on: boolean) => void): void {
  const latest = useRef({ onDrop, setDragging });
  latest.current = { onDrop, setDragging };
  useEffect(() => {
    let stop: (() => unknown) | null = null;
    let alive = true;
    const inside = (position: { x: number; y: number }) => {
      const panel = document.getElementById(CHAT_PANEL_ID);
      return panel ? isInside(position, panel.getBoundingClientRect(), window.devicePixelRatio) : false;
    };
    webview
      .onDragDropEvent((event) => {
        if (event.type === "enter" || event.type === "over") latest.current.setDragging(inside(event.position));
        else if (event.type === "leave") latest.current.setDragging(false);
        else {
          latest.current.setDragging(false);
          if (inside(event.position)) latest.current.onDrop(event.paths);
        }
      })
      .then(
        (unlisten) => {
          if (alive) stop = () => void unlisten();
          else void unlisten();
        },
        (err: unknown) => console.error("[ChatMainArea] 订阅拖放事件失败:", err),
      );
    return () => {
      alive = false;
      stop?.();
    };
  }, []);
}

export function ChatMainArea() {
  const page = useChatPage();
  const { activeId, chat, rewind } = page;
  const composerView = pageComposer(page);
  const errorBanner = <ErrorBanner error={chat.error} onClear={() => chat.clearError()} />;

  return (
    <div id={CHAT_PANEL_ID} data-testid="chat-main-area" className="relative flex h-full min-h-0 flex-col">
      {activeId ? (
        <ConversationPane
          conversationId={activeId}
          title={page.title}
          chat={chat}
          hasMessages={page.messages.length > 0}
          onPreview={page.setPreview}
          onRewind={rewind.open}
          errorBanner={errorBanner}
          composerArea={<ComposerArea conversationId={activeId}>{composerView}</ComposerArea>}
        />
      ) : (
        <NewChatPage
          errorBanner={errorBanner}
          composer={
            <div data-tour="chat-input" data-toast-avoid="below">
              {composerView}
            </div>
          }
          onPickStarter={page.fillComposer}
          pendingWorkdir={page.pendingWorkdir}
          conversations={page.conversations}
          onChoose={setPendingWorkdir}
        />
      )}
      <MentionPicker open={page.pickerOpen} onClose={() => page.setPickerOpen(false)} existing={page.mentionRefs} onChoose={page.chooseMention} />
      <ImagePreviewDialog image={page.preview} onClose={() => page.setPreview(null)} />
      {activeId && rewind.messageId && (
        <Suspense fallback={null}>
          <RewindDialog
            open
            conversationId={activeId}
            messageId={rewind.messageId}
            onClose={rewind.close}
            onCompleted={rewind.done}
            truncateFromUserMessage={truncateFromMessage}
          />
        </Suspense>
      )}
    </div>
  );
}

/** The page's state and actions: the conversation and its turn, the composer, the pickers and dialogs. */
function useChatPage() {
  const { activeId, conversations, pendingWorkdir } = useConversationState();
  const [settings, changeSettings] = useChatSettings();
  const [preview, setPreview] = useState<PreviewImage | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const composerRef = useRef<ChatInputHandle | null>(null);
  const mentionRefs = useMentionRefs();
  const { messages, refresh, chat } = useConversationChat(activeId, settings);
  const conversation = conversations.find((c) => c.id === activeId) ?? null;
  const title = conversation ? conversation.title : NO_TITLE;
  const files = useAttachments();
  const refocusComposer = useComposerFocus(composerRef, activeId);
  const send = useSend({ activeId, pendingWorkdir, chat, files, composerRef, refocusComposer });

  const fillComposer = useCallback((text: string) => {
    composerRef.current?.setText(text);
    composerRef.current?.focus();
  }, []);
  const rewind = useRewind(activeId, refresh, fillComposer);

  const chooseMention = useCallback((ref: MentionRef) => {
    const key = mentionKey(ref);
    if (!mentionRegistry.has(key)) mentionRegistry.add(ref);
    composerRef.current?.insertChip(ref.name, key);
  }, []);

  return {
    activeId, conversations, pendingWorkdir, title, messages, chat, settings, changeSettings, files, send,
    composerRef, fillComposer, chooseMention, mentionRefs, pickerOpen, setPickerOpen, preview, setPreview, rewind,
  };
}

type ChatPage = ReturnType<typeof useChatPage>;

/** The composer of the page, the same in a conversation and on the new-conversation page. */
function pageComposer({ composerRef, chat, settings, changeSettings, send, setPickerOpen, files }: ChatPage) {
  return (
    <ChatInput
      ref={composerRef}
      streaming={chat.streaming}
      stats={chat.stats}
      settings={settings}
      onSettingsChange={changeSettings}
      onSend={(text) => void send(text)}
      onCancel={() => chat.cancel()}
      onMentionTrigger={() => setPickerOpen(true)}
      onContentChange={(value) => mentionRegistry.prune(value.mentionKeys)}
      attachments={files.attachments}
      onRemoveAttachment={files.remove}
      isDragging={files.dragging}
    />
  );
}

/** Under a conversation's messages: the approvals, the task strip, the composer and the footer. */
function ComposerArea({ conversationId, children }: { conversationId: string; children: ReactNode }) {
  return (
    <div data-tour="chat-input" data-toast-avoid="below" className="mx-auto w-full max-w-[880px] shrink-0 px-4 pb-3">
      <ApprovalHost />
      <TodoStrip conversationId={conversationId} />
      {children}
      <ChatFooterBar conversationId={conversationId} />
    </div>
  );
}

/** The chat settings, stored again on every change. */
function useChatSettings() {
  const [settings, setSettings] = useState<ChatSettings>(() => loadChatSettings());
  const changeSettings = useCallback((next: Partial<ChatSettings>) => {
    setSettings((current) => {
      const merged = { ...current, ...next };
      saveChatSettings(merged);
      return merged;
    });
  }, []);
  return [settings, changeSettings] as const;
}

/** The active conversation's stored messages and its turn; after a turn both it and the conversation list are read again. */
function useConversationChat(activeId: string | null, settings: ChatSettings) {
  const stored = useMessages(activeId);
  const { messages } = stored;
  const refresh = useCallback(() => stored.refresh(), [stored]);
  const { refreshAfterTurn } = stored;
  const onTurnDone = useCallback(async () => {
    await refreshAfterTurn();
    await loadConversations();
  }, [refreshAfterTurn]);
  const chat = useChat({ convId: activeId, settings, history: stored.loaded ? messages : null, onTurnDone });
  return { messages, refresh, chat };
}

/** The files attached to the next message: dropped on the page, removed one by one, and whether a drag is over the page. */
function useAttachments() {
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [dragging, setDragging] = useState(false);
  useFileDrops(
    useCallback((paths: string[]) => setAttachments((current) => addDroppedFiles(current, paths)), []),
    setDragging,
  );
  const remove = useCallback((absPath: string) => setAttachments((current) => current.filter((a) => a.absPath !== absPath)), []);
  return { attachments, setAttachments, dragging, remove };
}

/**
 * Where the composer takes the focus: after the first message of a new conversation (the
 * composer moves from the new-conversation page into the conversation, the focus goes with
 * it, so the user can type on), and on the new-conversation shortcut. Answers the flag the
 * send raises for the first case.
 */
function useComposerFocus(composerRef: RefObject<ChatInputHandle | null>, activeId: string | null): RefObject<boolean> {
  const refocusComposer = useRef(false);
  useEffect(() => {
    if (!refocusComposer.current) return;
    refocusComposer.current = false;
    composerRef.current?.focus();
  }, [activeId, composerRef]);

  useEffect(() => {
    let frame = 0;
    const take = () => {
      if (!takeComposerFocusRequest()) return;
      cancelAnimationFrame(frame);
      frame = requestAnimationFrame(() => composerRef.current?.focus());
    };
    take();
    const off = onComposerFocusRequest(take);
    return () => {
      off();
      cancelAnimationFrame(frame);
    };
  }, [composerRef]);
  return refocusComposer;
}

interface SendDeps {
  activeId: string | null;
  pendingWorkdir: string | null | undefined;
  chat: ReturnType<typeof useChat>;
  files: ReturnType<typeof useAttachments>;
  composerRef: RefObject<ChatInputHandle | null>;
  refocusComposer: RefObject<boolean>;
}

/** Sends the composer's text with the attachments, creating the conversation on the first send. */
function useSend({ activeId, pendingWorkdir, chat, files, composerRef, refocusComposer }: SendDeps) {
  const { attachments, setAttachments } = files;
  return useCallback(
    async (text: string) => {
      let createdId: string | null = null;
      if (!activeId) {
        try {
          refocusComposer.current = true;
          createdId = await createConversation(DEFAULT_CONVERSATION_TITLE, pendingWorkdir ?? null);
        } catch (err) {
          refocusComposer.current = false;
          console.error("[ChatMainArea] 创建对话失败:", err);
          toast.error(`创建对话失败：${errorMessage(err)}`);
          return;
        }
      }
      const mentions = extractMentions(text);
      const sent = attachments.length > 0 ? [...attachments] : undefined;
      void chat.send(text, mentions, createdId, sent);
      mentionRegistry.clear();
      // Without attachments the pane is not drawn again here: the send is drawn by the turn.
      setAttachments((current) => (current.length === 0 ? current : []));
      composerRef.current?.clear();
    },
    [activeId, pendingWorkdir, attachments, setAttachments, chat, composerRef, refocusComposer],
  );
}

/**
 * The rewind dialog under a user message: which message it is open for (it belongs to the
 * conversation it was opened in), and its answer, handled once it has closed and given the
 * focus back, so the refilled composer keeps the focus.
 */
function useRewind(activeId: string | null, refresh: () => Promise<void> | void, fillComposer: (text: string) => void) {
  const [messageId, setMessageId] = useState<string | null>(null);
  useEffect(() => setMessageId(null), [activeId]);
  const [answer, setAnswer] = useState<RewindResult | null>(null);
  useEffect(() => {
    if (!answer || messageId !== null) return;
    setAnswer(null);
    void applyRewindResult(answer, {
      refreshMessages: refresh,
      refillComposer: fillComposer,
      toastSuccess: (message) => toast.success(message),
      toastInfo: (message) => toast.info(message),
    });
  }, [answer, messageId, refresh, fillComposer]);
  const close = useCallback(() => setMessageId(null), []);
  return { messageId, open: setMessageId, close, done: setAnswer };
}

interface ConversationPaneProps {
  conversationId: string;
  title: string;
  chat: ReturnType<typeof useChat>;
  hasMessages: boolean;
  onPreview: (image: PreviewImage) => void;
  onRewind: (messageId: string) => void;
  errorBanner: React.ReactNode;
  composerArea: React.ReactNode;
}

function ConversationPane({ conversationId, title, chat, hasMessages, onPreview, onRewind, errorBanner, composerArea }: ConversationPaneProps) {
  const { blocks, blocksVersion, streaming } = chat;
  const { follower, scrollEl, scrollRef } = useScrollFollower(conversationId);
  useScrollOnSwitch(conversationId, hasMessages, follower);
  useFollowTicks(conversationId, follower);
  const showBottom = useShowBottomButton(scrollEl, `${conversationId}:${hasMessages}`);
  const actions = conversationActions(conversationId, title, blocks, streaming);

  return (
    <>
      <ChatHeader
        title={title}
        stats={chat.stats}
        onCopyMarkdown={() => void actions.copyMarkdown()}
        onSaveMarkdown={() => void actions.saveMarkdown()}
        onOpenFolder={() => void openConversationFolder(conversationId)}
      />
      <BudgetBanner stats={chat.stats} />
      {errorBanner}
      <MessageList
        conversationId={conversationId}
        blocks={blocks}
        blocksVersion={blocksVersion}
        streaming={streaming}
        scrollRef={scrollRef}
        scrollEl={scrollEl}
        onScroll={() => follower.onScroll()}
        onWheel={(dy) => follower.onWheel(dy)}
        onContentResize={() => follower.onContentResize()}
        onJump={() => {
          follower.following = false;
        }}
        onCopy={(text) => void copyText(text)}
        onBranch={actions.branch}
        onToggle={() => chat.onBlockToggle()}
        onPreview={onPreview}
        onRewind={onRewind}
        onRetry={(messageId) => void chat.retry(messageId)}
        startAtEnd={getStreamState(conversationId).isAtBottom}
      />
      <div className="relative">{showBottom && <BottomButton onClick={() => requestScrollToEnd(conversationId)} />}</div>
      {composerArea}
    </>
  );
}

/** The follower of the list's scrolling for the pane's life, and the list's element. */
function useScrollFollower(conversationId: string) {
  const [follower] = useState(() => new ScrollFollower(conversationId));
  const [scrollEl, setScrollEl] = useState<HTMLDivElement | null>(null);
  const scrollRef = useCallback(
    (el: HTMLDivElement | null) => {
      follower.attach(el);
      setScrollEl(el);
    },
    [follower],
  );
  useEffect(() => () => follower.dispose(), [follower]);
  return { follower, scrollEl, scrollRef };
}

/**
 * Switching conversations: follow again, ignore ticks until the switch is applied, and save
 * where the previous one was left. Opening one: back to the end when it was left there, else
 * to the saved offset.
 */
function useScrollOnSwitch(conversationId: string, hasMessages: boolean, follower: ScrollFollower): void {
  const restored = useRef<string | null>(null);
  useLayoutEffect(() => {
    follower.switching = true;
    follower.setConversation(conversationId);
    restored.current = null;
    const frame = requestAnimationFrame(() => {
      follower.switching = false;
    });
    return () => {
      cancelAnimationFrame(frame);
      saveScrollPosition(conversationId, follower.lastScrollTop, follower.following);
    };
  }, [conversationId, follower]);

  useEffect(() => {
    if (!hasMessages || restored.current === conversationId) return;
    restored.current = conversationId;
    const saved = getStreamState(conversationId);
    if (saved.isAtBottom) {
      requestAnimationFrame(() => requestScrollToEnd(conversationId));
      return;
    }
    follower.following = false;
    restoreScrollTop(follower, saved.scrollTop);
  }, [conversationId, hasMessages, follower]);
}

/** Puts the list at `target`, trying again over a few frames while the list grows to its measured height. */
function restoreScrollTop(follower: ScrollFollower, target: number): void {
  let tries = 0;
  const apply = () => {
    const el = follower.element;
    if (!el) return;
    el.scrollTop = target;
    if (Math.abs(el.scrollTop - target) > 1 && tries++ < 30) requestAnimationFrame(apply);
  };
  requestAnimationFrame(apply);
}

/** The list's follow signals (a new turn, a forced jump to the end) handed to the follower. */
function useFollowTicks(conversationId: string, follower: ScrollFollower): void {
  const signals = useFollowSignals(conversationId);
  useEffect(() => {
    if (signals.stickyTick) follower.onStickyTick();
  }, [signals.stickyTick, follower]);
  useEffect(() => {
    if (signals.forceTick) follower.onForceTick();
  }, [signals.forceTick, follower]);
}

/** The header's and the messages' actions on the conversation: copy and save as Markdown, branch. */
function conversationActions(conversationId: string, title: string, blocks: ReturnType<typeof useChat>["blocks"], streaming: boolean) {
  const copyMarkdown = async () => {
    try {
      await navigator.clipboard.writeText(conversationToMarkdown(blocks, title));
      toast.success("已复制为 Markdown");
    } catch {
      toast.error("复制失败");
    }
  };
  const saveMarkdown = async () => {
    try {
      const target = await dialog.save({ defaultPath: markdownFileName(title), filters: [{ name: "Markdown", extensions: ["md"] }] });
      if (!target) return;
      await fs.writeTextFile(target, conversationToMarkdown(blocks, title));
      toast.success(`已保存到 ${target}`);
    } catch (err) {
      toast.error(`保存失败：${errorMessage(err)}`);
    }
  };
  const branch = () => {
    if (streaming) return;
    branchConversation(conversationId).catch((err: unknown) => {
      console.error("[ChatMainArea] 分支失败:", err);
      toast.error(`分支失败：${errorMessage(err)}`);
    });
  };
  return { copyMarkdown, saveMarkdown, branch };
}

function BottomButton({ onClick }: { onClick: () => void }) {
  return (
    <button
      type="button"
      title="回到底部"
      aria-label="回到底部"
      onClick={onClick}
      className="absolute -top-12 left-1/2 z-10 flex h-9 w-9 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-background shadow-md hover:bg-accent"
    >
      <ChevronDown className="h-4 w-4" aria-hidden="true" />
    </button>
  );
}
