// The agent's tasks of a conversation, over the `agent_tasks` table. Any number of
// instances share everything through the database, and database errors reach the
// caller unchanged; a turn's repository keeps only the list the turn's preparation
// read, for the reminder before the turn's first model call (nothing can have changed
// the list in between but a write through the turn's own tools).
import { asc, eq } from "drizzle-orm";
import { newTaskId } from "../../engine/ids";
import type { TurnTaskRepository } from "../../engine/task_types";
import { DbHandle } from "../../shell/db/handle";
import { agentTasks } from "../../shell/db/schema";

export const TASK_STATUSES = ["pending", "in_progress", "completed", "cancelled"] as const;
export type TaskStatus = (typeof TASK_STATUSES)[number];

export function isTaskStatus(value: unknown): value is TaskStatus {
  return typeof value === "string" && (TASK_STATUSES as readonly string[]).includes(value);
}

export interface AgentTask {
  id: string;
  conversationId: string;
  subject: string;
  activeForm: string | null;
  status: TaskStatus;
  /** Free JSON text. */
  metadata: string | null;
  createdAt: number;
  updatedAt: number;
  position: number;
}

export interface NewTask {
  conversationId: string;
  subject: string;
  activeForm?: string | null;
  metadata?: string | null;
  /** The creation time unless given. */
  position?: number;
}

/** The fields to change; a field left undefined keeps its value. */
export interface TaskChange {
  id: string;
  subject?: string;
  activeForm?: string;
  status?: string;
  metadata?: string;
}

/** What the task tools and the reminder need of a store. */
export interface TaskStore {
  getById(id: string): Promise<AgentTask | null>;
  /** By position, then by creation. */
  listByConversation(conversationId: string): Promise<AgentTask[]>;
  create(task: NewTask): Promise<AgentTask>;
  /** The task read back, or none when there is no task of that id. */
  update(change: TaskChange): Promise<AgentTask | null>;
}

export const statusRefusal = (status: string) => `status 必须是 pending/in_progress/completed/cancelled,实际:${status}`;

type Row = typeof agentTasks.$inferSelect;

function toTask(row: Row): AgentTask {
  return { ...row, status: row.status as TaskStatus };
}

/** The reminder's view of a store: the list, and the read its turn already made, if one is kept. */
export interface ReminderTaskStore extends Pick<TaskStore, "listByConversation"> {
  /** The list as the turn's preparation read it, handed out once; null when none is kept. */
  takeTurnRead?(conversationId: string): Promise<AgentTask[]> | null;
}

export class TaskRepo implements TaskStore, TurnTaskRepository, ReminderTaskStore {
  readonly #db: () => DbHandle;
  readonly #now: () => number;
  #turnRead: { conversationId: string; tasks: Promise<AgentTask[]> } | null = null;

  /** `db` answers the handle to use; the application's own unless given. */
  constructor(db: () => DbHandle = () => DbHandle, now: () => number = Date.now) {
    this.#db = db;
    this.#now = now;
  }

  async getById(id: string): Promise<AgentTask | null> {
    const row = await this.#db().select().from(agentTasks).where(eq(agentTasks.id, id)).get();
    return row ? toTask(row) : null;
  }

  async listByConversation(conversationId: string): Promise<AgentTask[]> {
    const rows = await this.#db()
      .select()
      .from(agentTasks)
      .where(eq(agentTasks.conversationId, conversationId))
      .orderBy(asc(agentTasks.position), asc(agentTasks.createdAt));
    return rows.map(toTask);
  }

  /** The turn's view of the list (the prompt's active tasks), kept for the turn's first reminder. */
  listTasks(conversationId: string): Promise<AgentTask[]> {
    const tasks = this.listByConversation(conversationId);
    this.#turnRead = { conversationId, tasks };
    return tasks;
  }

  takeTurnRead(conversationId: string): Promise<AgentTask[]> | null {
    const kept = this.#turnRead;
    this.#turnRead = null;
    if (kept?.conversationId !== conversationId) return null;
    // A read that failed is made again.
    return kept.tasks.catch(() => this.listByConversation(conversationId));
  }

  async create(task: NewTask): Promise<AgentTask> {
    this.#turnRead = null;
    const id = newTaskId();
    const now = this.#now();
    await this.#db()
      .insert(agentTasks)
      .values({
        id,
        conversationId: task.conversationId,
        subject: task.subject,
        activeForm: task.activeForm ?? null,
        status: "pending",
        metadata: task.metadata ?? null,
        position: task.position ?? now,
        createdAt: now,
        updatedAt: now,
      });
    const created = await this.getById(id);
    if (!created) throw new Error(`task ${id} 创建后查不到 — 数据库异常`);
    return created;
  }

  async update(change: TaskChange): Promise<AgentTask | null> {
    if (change.status !== undefined && !isTaskStatus(change.status)) throw new Error(statusRefusal(change.status));
    this.#turnRead = null;
    const set: Partial<Row> = { updatedAt: this.#now() };
    if (change.subject !== undefined) set.subject = change.subject;
    if (change.activeForm !== undefined) set.activeForm = change.activeForm;
    if (change.status !== undefined) set.status = change.status;
    if (change.metadata !== undefined) set.metadata = change.metadata;
    await this.#db().update(agentTasks).set(set).where(eq(agentTasks.id, change.id));
    return this.getById(change.id);
  }
}
