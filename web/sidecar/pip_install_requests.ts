// The page-wide channel of requests to approve a package install: whoever wants
// the user's consent before installing publishes a request, and the approval
// dialog beside the main layout shows it.

export interface PipInstallApprovalRequest {
  /** The tool that needs the packages. */
  toolName: string;
  /** What would be installed, shown in bold. */
  summary: string;
  approve(): void;
  cancel(): void;
  /**
   * Calls `onLog` with the whole list of log lines after every change; answers
   * the function that ends the subscription. The publisher ends the log with a
   * line that begins with "✅" or "❌".
   */
  subscribeLog(onLog: (lines: readonly string[]) => void): () => void;
}

type RequestListener = (request: PipInstallApprovalRequest) => void;

const listeners = new Set<RequestListener>();

/** Shows the request to every mounted approval dialog. */
export function requestPipInstallApproval(request: PipInstallApprovalRequest): void {
  for (const listener of [...listeners]) listener(request);
}

export function subscribePipInstallRequests(listener: RequestListener): () => void {
  listeners.add(listener);
  return () => {
    listeners.delete(listener);
  };
}
