// The planning and interaction tools: plan mode, todos, loading deferred tools,
// questions to the user, desktop notifications and waiting.
export { createAskUserQuestionTool, SKIPPED_ANSWER } from "./ask_user_question";
export { createEnterPlanModeTool, createExitPlanModeTool, PLAN_MODE_TEXT } from "./plan_mode";
export { createPushNotificationTool, desktopNotifications, type NotificationPort } from "./push_notification";
export { clampSleep, createSleepTool, MAX_SLEEP_MS, MIN_SLEEP_MS } from "./sleep";
export { createTodoStore, getTodoStore, type TodoItem, type TodoStatus, type TodoStore } from "./todo_store";
export { checkTodos, createTodoWriteTool, formatTodos } from "./todo_write";
export { createToolSearchTool, rankByKeywords } from "./tool_search";
