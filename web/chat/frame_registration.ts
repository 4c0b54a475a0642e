// Hands the frame the conversation store, the sidebar's conversation list and the chat page
// (loaded when the chat view first shows).
import { registerFrameChatView, registerFrameConversations } from "../shell/frame_slots";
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
