// The window-wide queue of open questions to the user: tool approvals, questions
// of the model, plan approvals and upload requests. First in, first out; the chat
// page shows the first item only, so subscribers hear only when that one changes.

import type { GrantRule } from "./command_rules";

export type ApprovalAnswer = "once" | "session" | "always" | "deny";

export interface ToolApprovalItem {
  kind: "approval";
  id: string;
  toolName: string;
  input: Record<string, unknown>;
  /**
   * For a shell command: the rules that "session" and "always" add instead of
   * trusting the tool; empty when the command can only be allowed once.
   */
  grant?: GrantRule[];
  /** Why a command a rule allows is asked about again (a runner's file changed since the grant). */
  notice?: string;
  decide(answer: ApprovalAnswer): void;
}

export interface QuestionItem {
  kind: "question";
  id: string;
  question: string;
  /** The non-empty option texts, or none for a free answer. */
  options?: string[];
  resolve(answer: string): void;
  dismiss(): void;
}

export interface UploadedFile {
  absPath: string;
  fileName: string;
}

export interface UploadItem {
  kind: "upload";
  id: string;
  reason: string;
  allowedExtensions: string[];
  submit(files: UploadedFile[]): void;
  cancel(reason: string): void;
}

export interface PlanApprovalItem {
  kind: "plan_approval";
  id: string;
  /** Markdown, trimmed. */
  plan: string;
  approve(): void;
  reject(feedback?: string): void;
}

export type ApprovalItem = ToolApprovalItem | QuestionItem | UploadItem | PlanApprovalItem;

export class ApprovalQueue {
  private items: ApprovalItem[] = [];
  private readonly listeners = new Set<() => void>();

  enqueue(item: ApprovalItem): void {
    this.items.push(item);
    if (this.items.length === 1) this.notify();
  }

  /** The item shown now, or none. */
  getSnapshot(): ApprovalItem | undefined {
    return this.items[0];
  }

  /** Every waiting item in order. */
  list(): readonly ApprovalItem[] {
    return this.items;
  }

  /** An answered item leaves the queue. */
  complete(id: string): void {
    this.remove(id);
  }

  remove(id: string): void {
    const at = this.items.findIndex((item) => item.id === id);
    if (at < 0) return;
    this.items = [...this.items.slice(0, at), ...this.items.slice(at + 1)];
    if (at === 0) this.notify();
  }

  subscribe(listener: () => void): () => void {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  }

  private notify(): void {
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (err) {
        console.error("[ApprovalQueue] listener 抛错:", err);
      }
    }
  }
}

/** The process's queue. */
export const approvalQueue = new ApprovalQueue();

/**
 * Waits for the first of an answer and the abort of a signal. `open` receives
 * the function that settles the wait (only its first call counts) and returns the
 * id of the item it put into the queue; an abort removes that item and settles
 * with `onAbort`. A signal aborted already settles with `onAbort` at once, and no
 * item is shown.
 */
export function waitForAnswer<T>(
  queue: ApprovalQueue,
  signal: AbortSignal,
  onAbort: T,
  open: (settle: (value: T) => void) => string,
): Promise<T> {
  if (signal.aborted) return Promise.resolve(onAbort);
  return new Promise<T>((resolve) => {
    let done = false;
    let id = "";
    const onAbortEvent = () => {
      queue.remove(id);
      settle(onAbort);
    };
    function settle(value: T) {
      if (done) return;
      done = true;
      signal.removeEventListener("abort", onAbortEvent);
      queue.complete(id);
      resolve(value);
    }
    id = open(settle);
    if (!done) signal.addEventListener("abort", onAbortEvent, { once: true });
  });
}
