// What a turn needs of the task list: the tool table hands the repository to the task
// tools, the turn's neighbours create it and list its tasks in the prompt context.

/** A task as the prompt context lists it. */
export interface TurnTask {
  id: string;
  subject: string;
  status: string;
}

/** What a turn needs of its task repository. */
export interface TurnTaskRepository {
  /** The conversation's tasks in the task list's order. */
  listTasks(conversationId: string): Promise<readonly TurnTask[]>;
}
