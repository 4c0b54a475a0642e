// An in-memory task store for unit tests: the repository's order and status
// check without a database. Times come from the given clock.
import { newTaskId } from "../../engine/ids";
import { isTaskStatus, statusRefusal, type AgentTask, type NewTask, type TaskChange, type TaskStore } from "./task_repo";

export class FakeTaskStore implements TaskStore {
  readonly rows = new Map<string, AgentTask>();

  constructor(private readonly now: () => number = Date.now) {}

  getById(id: string): Promise<AgentTask | null> {
    const row = this.rows.get(id);
    return Promise.resolve(row ? { ...row } : null);
  }

  listByConversation(conversationId: string): Promise<AgentTask[]> {
    const list = [...this.rows.values()].filter((t) => t.conversationId === conversationId);
    list.sort((a, b) => a.position - b.position || a.createdAt - b.createdAt);
    return Promise.resolve(list.map((t) => ({ ...t })));
  }

  create(task: NewTask): Promise<AgentTask> {
    const now = this.now();
    const row: AgentTask = {
      id: newTaskId(),
      conversationId: task.conversationId,
      subject: task.subject,
      activeForm: task.activeForm ?? null,
      status: "pending",
      metadata: task.metadata ?? null,
      createdAt: now,
      updatedAt: now,
      position: task.position ?? now,
    };
    this.rows.set(row.id, row);
    return Promise.resolve({ ...row });
  }

  update(change: TaskChange): Promise<AgentTask | null> {
    if (change.status !== undefined && !isTaskStatus(change.status)) return Promise.reject(new Error(statusRefusal(change.status)));
    const row = this.rows.get(change.id);
    if (!row) return Promise.resolve(null);
    const { id: _id, ...fields } = change;
    const defined = Object.fromEntries(Object.entries(fields).filter(([, v]) => v !== undefined));
    Object.assign(row, defined, { updatedAt: this.now() });
    return this.getById(change.id);
  }

  /** Puts a task straight in (fixtures). */
  put(task: Partial<AgentTask> & Pick<AgentTask, "id" | "conversationId">): AgentTask {
    const row: AgentTask = { subject: task.id, activeForm: null, status: "pending", metadata: null, createdAt: 0, updatedAt: 0, position: 0, ...task };
    this.rows.set(row.id, row);
    return row;
  }
}
