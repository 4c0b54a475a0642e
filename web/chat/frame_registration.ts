// Hands the frame the conversation store and the sidebar's conversation list.
import { registerFrameConversations } from "../shell/frame_slots";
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
