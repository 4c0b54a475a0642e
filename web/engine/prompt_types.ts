// What the engine needs of system-prompt composition.

export interface PromptContext {
  /** Not read by the composer; copied into every tool context. */
  userId: string;
  /** The user's text of this message (the engine fills it). */
  currentUserMessage?: string;
  platform?: string;
  shell?: string;
  appVersion?: string;
  workdirPath?: string;
  modelId?: string;
  modelCutoff?: string;
  devDirectory?: { name: string; path: string };
  projectMdContent?: { path: string; content: string };
  currentSpace?: { id: string; name: string; itemCount?: number };
  activeTasks?: { id: string; subject: string; status: string }[];
  userLanguage?: "zh" | "en";
  userDisplayName?: string;
  userRole?: string;
}

export interface SystemPromptComposer {
  /** The non-empty section texts, in order. */
  compose(context: PromptContext): Promise<string[]> | string[];
  /** Starts what the sections need of the user's message alone, for a compose of that message to come. */
  prepare?(userMessage: string): void;
}

/** A source of system reminders for the last user message of each request. */
export interface ReminderBus {
  collect(args: { conversationId: string }): Promise<{ text: string }[]>;
}
