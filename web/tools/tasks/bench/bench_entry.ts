// The measured paths of the task-reminder benchmark (bundled and driven by
// reminder_bench.mjs). The platform is loaded only after the connection to the
// host is made.
import type { SocketConstructor } from "../../../platform/transport";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Creates `count` tasks in the conversation through the store, a quarter of them completed. */
export async function seed(conversationId: string, count: number): Promise<void> {
  const { TaskRepo } = await import("..");
  const repo = new TaskRepo();
  for (let i = 0; i < count; i++) {
    const task = await repo.create({ conversationId, subject: `第 ${i} 步:整理第 ${i} 份表格` });
    if (i % 4 === 0) await repo.update({ id: task.id, status: "completed" });
  }
}

/** One collection of the reminder, as the engine makes it before a model call; answers its length. */
export async function collect(conversationId: string): Promise<number> {
  const { TaskRepo, TaskReminderSource } = await import("..");
  const items = await new TaskReminderSource(new TaskRepo()).collect({ conversationId });
  return items[0]?.text.length ?? 0;
}

let loaded: { selectValues(query: string, values: unknown[]): Promise<unknown[][]> } | null = null;

/** The same rows read alone through the SQL service (the database loaded once); answers their number. */
export async function bareSelect(conversationId: string): Promise<number> {
  const { sql } = await import("../../../platform");
  const db = (loaded ??= await sql.load("sqlite:kelvro.db"));
  const rows = await db.selectValues("SELECT * FROM agent_tasks WHERE conversation_id = ?1 ORDER BY position, created_at", [conversationId]);
  return rows.length;
}
