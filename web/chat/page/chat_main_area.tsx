// The page of the view "chat": with an active conversation its header, banners,
// message list and composer area; without one the new-conversation page. It sends
// (creating the conversation on the first send), takes dropped files, follows the
// end of the list, copies, branches, exports, previews output images and opens
// the rewind dialog under a user message.
import { ChevronDown } from "lucide-react";
import { lazy, Suspense, useCallback, useEffect, useLayoutEffect, useRef, useState } from "react";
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
  const { activeId, conversations, pendingWorkdir } = useConversationState();
  const [settings, setSettings] = useState<ChatSettings>(() => loadChatSettings());
  const [attachments, setAttachments] = useState<Attachment[]>([]);
  const [dragging, setDragging] = useState(false);
  const [preview, setPreview] = useState<PreviewImage | null>(null);
  const [pickerOpen, setPickerOpen] = useState(false);
  const [rewindId, setRewindId] = useState<string | null>(null);
  // The dialog belongs to the conversation it was opened in.
  useEffect(() => setRewindId(null), [activeId]);
  const composerRef = useRef<ChatInputHandle | null>(null);
  const mentionRefs = useMentionRefs();

  const stored = useMessages(activeId);
  const { messages } = stored;
  const refresh = useCallback(() => stored.refresh(), [stored]);
  const { refreshAfterTurn } = stored;
  const onTurnDone = useCallback(async () => {
    await refreshAfterTurn();
    await loadConversations();
  }, [refreshAfterTurn]);
  const chat = useChat({ convId: activeId, settings, history: stored.loaded ? messages : null, onTurnDone });
  const conversation = conversations.find((c) => c.id === activeId) ?? null;
  const title = conversation ? conversation.title : NO_TITLE;

  useFileDrops(
    useCallback((paths: string[]) => setAttachments((current) => addDroppedFiles(current, paths)), []),
    setDragging,
  );

  const changeSettings = useCallback((next: Partial<ChatSettings>) => {
    setSettings((current) => {
      const merged = { ...current, ...next };
      saveChatSettings(merged);
      return merged;
    });
  }, []);

  // The first message of a new conversation moves the composer from the new-conversation page
  // into the conversation; the focus goes with it, so the user can type on.
  const refocusComposer = useRef(false);
  useEffect(() => {
    if (!refocusComposer.current) return;
    refocusComposer.current = false;
    composerRef.current?.focus();
  }, [activeId]);

  // The new-conversation shortcut: the composer of the page it opens takes the focus.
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
  }, []);

  const send = useCallback(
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
      const files = attachments.length > 0 ? [...attachments] : undefined;
      void chat.send(text, mentions, createdId, files);
      mentionRegistry.clear();
      // Without attachments the pane is not drawn again here: the send is drawn by the turn.
      setAttachments((current) => (current.length === 0 ? current : []));
      composerRef.current?.clear();
    },
    [activeId, pendingWorkdir, attachments, chat],
  );

  const fillComposer = useCallback((text: string) => {
    composerRef.current?.setText(text);
    composerRef.current?.focus();
  }, []);

  // The dialog's answer is handled once it has closed and given the focus back, so the
  // refilled composer keeps the focus.
  const [rewindDone, setRewindDone] = useState<RewindResult | null>(null);
  useEffect(() => {
    if (!rewindDone || rewindId !== null) return;
    setRewindDone(null);
    void applyRewindResult(rewindDone, {
      refreshMessages: refresh,
      refillComposer: fillComposer,
      toastSuccess: (message) => toast.success(message),
      toastInfo: (message) => toast.info(message),
    });
  }, [rewindDone, rewindId, refresh, fillComposer]);

  const chooseMention = useCallback((ref: MentionRef) => {
    const key = mentionKey(ref);
    if (!mentionRegistry.has(key)) mentionRegistry.add(ref);
    composerRef.current?.insertChip(ref.name, key);
  }, []);

  const composerView = (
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
      attachments={attachments}
      onRemoveAttachment={(absPath) => setAttachments((current) => current.filter((a) => a.absPath !== absPath))}
      isDragging={dragging}
    />
  );
  const errorBanner = <ErrorBanner error={chat.error} onClear={() => chat.clearError()} />;

  return (
    <div id={CHAT_PANEL_ID} data-testid="chat-main-area" className="relative flex h-full min-h-0 flex-col">
      {activeId ? (
        <ConversationPane
          conversationId={activeId}
          title={title}
          chat={chat}
          hasMessages={messages.length > 0}
          onPreview={setPreview}
          onRewind={setRewindId}
          errorBanner={errorBanner}
          composerArea={
            <div data-tour="chat-input" data-toast-avoid="below" className="mx-auto w-full max-w-[880px] shrink-0 px-4 pb-3">
              <ApprovalHost />
              <TodoStrip conversationId={activeId} />
              {composerView}
              <ChatFooterBar conversationId={activeId} />
            </div>
          }
        />
      ) : (
        <NewChatPage
          errorBanner={errorBanner}
          composer={
            <div data-tour="chat-input" data-toast-avoid="below">
              {composerView}
            </div>
          }
          onPickStarter={fillComposer}
          pendingWorkdir={pendingWorkdir}
          conversations={conversations}
          onChoose={setPendingWorkdir}
        />
      )}
      <MentionPicker open={pickerOpen} onClose={() => setPickerOpen(false)} existing={mentionRefs} onChoose={chooseMention} />
      <ImagePreviewDialog image={preview} onClose={() => setPreview(null)} />
      {activeId && rewindId && (
        <Suspense fallback={null}>
          <RewindDialog
            open
            conversationId={activeId}
            messageId={rewindId}
            onClose={() => setRewindId(null)}
            onCompleted={setRewindDone}
            truncateFromUserMessage={truncateFromMessage}
          />
        </Suspense>
      )}
    </div>
  );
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

  // Switching conversations: follow again, ignore ticks until the switch is applied,
  // and save where the previous one was left.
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

  // Opening: back to the end when it was left there, else to the saved offset.
  useEffect(() => {
    if (!hasMessages || restored.current === conversationId) return;
    restored.current = conversationId;
    const saved = getStreamState(conversationId);
    if (saved.isAtBottom) {
      requestAnimationFrame(() => requestScrollToEnd(conversationId));
      return;
    }
    follower.following = false;
    const target = saved.scrollTop;
    // The list grows to its measured height over a few frames.
    let tries = 0;
    const apply = () => {
      const el = follower.element;
      if (!el) return;
      el.scrollTop = target;
      if (Math.abs(el.scrollTop - target) > 1 && tries++ < 30) requestAnimationFrame(apply);
    };
    requestAnimationFrame(apply);
  }, [conversationId, hasMessages, follower]);

  const signals = useFollowSignals(conversationId);
  useEffect(() => {
    if (signals.stickyTick) follower.onStickyTick();
  }, [signals.stickyTick, follower]);
  useEffect(() => {
    if (signals.forceTick) follower.onForceTick();
  }, [signals.forceTick, follower]);

  const showBottom = useShowBottomButton(scrollEl, `${conversationId}:${hasMessages}`);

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

  return (
    <>
      <ChatHeader
        title={title}
        stats={chat.stats}
        onCopyMarkdown={() => void copyMarkdown()}
        onSaveMarkdown={() => void saveMarkdown()}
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
        onBranch={branch}
        onToggle={() => chat.onBlockToggle()}
        onPreview={onPreview}
        onRewind={onRewind}
        onRetry={(messageId) => void chat.retry(messageId)}
        startAtEnd={getStreamState(conversationId).isAtBottom}
      />
      <div className="relative">
        {showBottom && (
          <button
            type="button"
            title="回到底部"
            aria-label="回到底部"
            onClick={() => requestScrollToEnd(conversationId)}
            className="absolute -top-12 left-1/2 z-10 flex h-9 w-9 -translate-x-1/2 items-center justify-center rounded-full border border-border bg-background shadow-md hover:bg-accent"
          >
            <ChevronDown className="h-4 w-4" aria-hidden="true" />
          </button>
        )}
      </div>
      {composerArea}
    </>
  );
}
