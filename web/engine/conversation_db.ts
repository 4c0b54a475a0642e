// The database handle through which the chat module reads and writes
// conversations and their messages: the front end's one handle, or a stand-in
// that unit tests install (through the conversation store's `setConversationDb`).
import { DbHandle } from "../shell/db/handle";

let db: DbHandle = DbHandle;

/** Without an argument, back to the real handle. */
export function setConversationDb(next?: DbHandle): void {
  db = next ?? DbHandle;
}

/** The handle currently in use. */
export function conversationDb(): DbHandle {
  return db;
}
