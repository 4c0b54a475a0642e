// Hands the frame the conversation store, the sidebar's conversation list and the chat page
// (loaded when the chat view first shows), and the start-up link that reloads plugin skills.
import { registerFrameChatView, registerFrameConversations } from "../shell/frame_slots";
import { registerStartupLink, StartupOrder } from "../shell/startup_chain";
import { ConversationList } from "./conversation_list";
import {
  getConversationState,
  loadConversations,
  selectConversation,
  startNewConversation,
  subscribeConversations,
} from "./conversation_store";

registerFrameConversations(
  {
    getState: getConversationState,
    subscribe: subscribeConversations,
    select: selectConversation,
    startNew: startNewConversation,
    load: loadConversations,
  },
  ConversationList,
);

registerFrameChatView(() => import("./page").then((page) => page.ChatMainArea));

registerStartupLink({
  order: StartupOrder.pluginSkills,
  name: "reloadPluginSkills",
  run: () => import("./plugin_skills").then((m) => m.reloadPluginSkills()),
});
