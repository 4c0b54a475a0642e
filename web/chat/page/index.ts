// The chat view's page.
export { ChatMainArea, CHAT_PANEL_ID } from "./chat_main_area";
export { ImagePreviewDialog, type PreviewImage } from "./image_preview_dialog";
export { conversationToMarkdown, markdownFileName } from "./markdown_export";
export { NewChatPage, StarterPrompts, WorkdirChooser } from "./new_chat_page";
