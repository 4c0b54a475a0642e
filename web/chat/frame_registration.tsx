// Hands the frame the conversation store, the sidebar's conversation list and the chat page.
// None of them is in the first script: the store (with the database handle) loads when the
// frame first asks for the conversations or acts on one, the list when the sidebar first
// shows, the chat page when the chat view first shows. Until the store has loaded the frame
// sees no conversations. Also the chat module's settings sections (loaded with the settings
// page) and the plugin skills' reload (loaded with the start-up link that first runs it, or
// when a plugin page asks for it).
import { lazy, Suspense } from "react";
import { registerPluginSkillsReload } from "../provision/plugins/skills_reload";
import { registerFrameChatView, registerFrameConversations, registerFrameMarkdown, type FrameConversationState } from "../shell/frame_slots";
import { registerSettingsModule } from "../shell/settings/section_modules";
import { registerStartupLink, StartupOrder } from "../shell/startup_chain";
import { requestComposerFocus } from "./composer_focus";

type Store = typeof import("./conversation_store");

const NONE: FrameConversationState = Object.freeze({ conversations: [], activeId: null });
const listeners = new Set<() => void>();
let store: Store | null = null;
let loading: Promise<Store> | null = null;

/** Loads the conversation store now (the frame then sees its conversations). */
export function loadConversationStore(): Promise<Store> {
  loading ??= import("./conversation_store").then(
    (m) => {
      store = m;
      m.subscribeConversations(() => listeners.forEach((l) => l()));
      listeners.forEach((l) => l());
      return m;
    },
    (err: unknown) => {
      // Not kept: the next use tries again.
      loading = null;
      throw err;
    },
  );
  return loading;
}

// At once when the store is in place, else once it has loaded.
function withStore(action: (m: Store) => unknown): void {
  if (store) action(store);
  else loadConversationStore().then(action, (err: unknown) => console.error("[chat] 加载对话模块失败:", err));
}

const List = lazy(() => import("./conversation_list").then((m) => ({ default: m.ConversationList })));

function SidebarConversations() {
  return (
    <Suspense fallback={null}>
      <List />
    </Suspense>
  );
}

registerFrameConversations(
  {
    getState: () => (store ? store.getConversationState() : NONE),
    subscribe: (listener) => {
      listeners.add(listener);
      return () => listeners.delete(listener);
    },
    select: (id) => withStore((m) => m.selectConversation(id)),
    startNew: () =>
      withStore((m) => {
        m.startNewConversation();
        requestComposerFocus();
      }),
    load: () => loadConversationStore().then((m) => m.loadConversations()),
  },
  SidebarConversations,
);

registerFrameChatView(() => import("./page").then((page) => page.ChatMainArea));

// The Markdown renderer of the frame's dialogs (release notes), loaded on first use.
registerFrameMarkdown(() => import("./markdown").then((markdown) => markdown.MarkdownView));

registerSettingsModule(() => import("./settings"));

const reloadPluginSkills = () => import("./assembly/plugin_skills").then((m) => m.reloadPluginSkills());
registerPluginSkillsReload(reloadPluginSkills);
registerStartupLink({ order: StartupOrder.pluginSkills, name: "reloadPluginSkills", run: reloadPluginSkills });
