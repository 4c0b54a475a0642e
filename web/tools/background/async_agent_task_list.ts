// The background sub-agent tasks of the process: one list, replaced as a whole on
// every change and handed to the subscribers. The chat module persists its
// snapshot and restores it once per process; a restored task that was still open
// comes back interrupted, since its run ended with the program.
export const ASYNC_AGENT_STATUSES = ["pending", "running", "completed", "failed", "cancelled", "interrupted"] as const;
export type AsyncAgentStatus = (typeof ASYNC_AGENT_STATUSES)[number];

/** A task as stored: everything but its abort controller. */
export interface AsyncAgentTaskRecord {
  id: string;
  agentType: string;
  description: string;
  prompt: string;
  status: AsyncAgentStatus;
  createdAt: number;
  startedAt: number | null;
  endedAt: number | null;
  output: string | null;
  error: string | null;
  toolCallCount: number;
  inputTokens: number;
  outputTokens: number;
}

export interface AsyncAgentTask extends AsyncAgentTaskRecord {
  /** In memory only: aborts the task's run. */
  abortController: AbortController;
}

export type AsyncAgentTaskListener = (tasks: AsyncAgentTask[]) => void;

export const CANCELLED_BY_USER_TEXT = "已被用户取消";
export const INTERRUPTED_TEXT = "应用意外关闭，任务已中断";

const FINISHED: readonly AsyncAgentStatus[] = ["completed", "failed", "cancelled", "interrupted"];

export function isFinished(status: AsyncAgentStatus): boolean {
  return FINISHED.includes(status);
}

/** Whole seconds from the start to the end (or to now while open); 0 before the start, never negative. */
export function elapsedSeconds(task: Pick<AsyncAgentTaskRecord, "startedAt" | "endedAt">, now: number = Date.now()): number {
  if (task.startedAt === null) return 0;
  return Math.max(0, Math.floor(((task.endedAt ?? now) - task.startedAt) / 1000));
}

const numberOr = <T>(value: unknown, fallback: T): number | T => (typeof value === "number" && Number.isFinite(value) ? value : fallback);
const textOr = <T>(value: unknown, fallback: T): string | T => (typeof value === "string" ? value : fallback);

/** A stored record read back, or none when it is not one. */
function recordOf(value: unknown): AsyncAgentTaskRecord | null {
  if (typeof value !== "object" || value === null) return null;
  const v = value as Record<string, unknown>;
  if (typeof v.id !== "string" || typeof v.agentType !== "string") return null;
  if (!(ASYNC_AGENT_STATUSES as readonly unknown[]).includes(v.status)) return null;
  return {
    id: v.id,
    agentType: v.agentType,
    description: textOr(v.description, ""),
    prompt: textOr(v.prompt, ""),
    status: v.status as AsyncAgentStatus,
    createdAt: numberOr(v.createdAt, 0),
    startedAt: numberOr(v.startedAt, null),
    endedAt: numberOr(v.endedAt, null),
    output: textOr(v.output, null),
    error: textOr(v.error, null),
    toolCallCount: numberOr(v.toolCallCount, 0),
    inputTokens: numberOr(v.inputTokens, 0),
    outputTokens: numberOr(v.outputTokens, 0),
  };
}

export class AsyncAgentTaskList {
  #tasks: AsyncAgentTask[] = [];
  readonly #listeners = new Set<AsyncAgentTaskListener>();
  readonly #now: () => number;

  constructor(now: () => number = Date.now) {
    this.#now = now;
  }

  /** A copy of the list. */
  list(): AsyncAgentTask[] {
    return [...this.#tasks];
  }

  /** Every listener gets the new list after each change. */
  subscribe(listener: AsyncAgentTaskListener): () => void {
    this.#listeners.add(listener);
    return () => void this.#listeners.delete(listener);
  }

  #changed(next: AsyncAgentTask[]): void {
    this.#tasks = next;
    for (const listener of [...this.#listeners]) {
      try {
        listener(this.list());
      } catch (err) {
        console.error("[AsyncAgentTaskList] listener 抛错:", err);
      }
    }
  }

  register(task: AsyncAgentTask): void {
    this.#changed([...this.#tasks, task]);
  }

  /** Replaces the task of that id by a changed copy; nothing happens (and nobody is told) for an unknown id. */
  update(id: string, change: Partial<Omit<AsyncAgentTask, "id">>): void {
    const index = this.#tasks.findIndex((t) => t.id === id);
    if (index < 0) return;
    const next = [...this.#tasks];
    next[index] = { ...this.#tasks[index]!, ...change };
    this.#changed(next);
  }

  /**
   * Aborts an open task's run and marks it cancelled. A finished task keeps its
   * result: cancelling it does nothing.
   */
  cancel(id: string): void {
    const task = this.findById(id);
    if (!task || isFinished(task.status)) return;
    task.abortController.abort();
    this.update(id, { status: "cancelled", endedAt: this.#now(), error: CANCELLED_BY_USER_TEXT });
  }

  findById(id: string): AsyncAgentTask | undefined {
    return this.#tasks.find((t) => t.id === id);
  }

  /** Every task without its controller, as it is stored. */
  snapshot(): AsyncAgentTaskRecord[] {
    return this.#tasks.map(({ abortController: _controller, ...record }) => record);
  }

  /**
   * Puts stored tasks back, ahead of any registered since the start. Each gets a
   * new controller; one that was still pending or running is interrupted now.
   * Entries that are no task records, and ids already listed, are skipped. The
   * listeners hear of it when anything came back, so the interruption is stored
   * and an open view shows the tasks.
   */
  restoreFromSnapshot(list: readonly unknown[]): void {
    const known = new Set(this.#tasks.map((t) => t.id));
    const restored: AsyncAgentTask[] = [];
    for (const value of list) {
      const record = recordOf(value);
      if (!record || known.has(record.id)) continue;
      known.add(record.id);
      const open = record.status === "pending" || record.status === "running";
      restored.push({
        ...record,
        ...(open ? { status: "interrupted" as const, endedAt: this.#now(), error: INTERRUPTED_TEXT } : {}),
        abortController: new AbortController(),
      });
    }
    if (restored.length > 0) this.#changed([...restored, ...this.#tasks]);
  }
}
