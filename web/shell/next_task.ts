// Work run in a task of its own right after the current one: after the current task's
// microtasks, so that promise chains started now (host calls on their way out) go first.
// A message channel's task, as timers are throttled while the page is hidden.

/** Runs `work` in the next task. */
export function inNextTask(work: () => void): void {
  const channel = new MessageChannel();
  channel.port1.onmessage = () => {
    channel.port1.close();
    work();
  };
  channel.port2.postMessage(null);
}
