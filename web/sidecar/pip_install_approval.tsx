// The dialog that asks the user before a package install and follows its log.
// The tool adapter installs without asking, so it publishes nothing here; the
// dialog serves whoever publishes a request (pip_install_requests.ts).
import { Loader2, Package } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Button, Dialog, DialogFooter } from "../shell/kit/dialog";
import { subscribePipInstallRequests, type PipInstallApprovalRequest } from "./pip_install_requests";

/** How long the finished install stays on screen. */
export const DONE_CLOSE_MS = 1500;

type Phase = "awaiting" | "installing" | "done";

function descriptionOf(phase: Phase, toolName: string): string {
  if (phase === "awaiting") return `工具 ${toolName} 需要这些包才能跑(走内嵌 uv pip + 清华源镜像,装到隔离的 user 目录)`;
  if (phase === "installing") return "正在装包,这通常 5-30 秒。完成后自动重试工具调用。";
  return "装包完成。";
}

const isClosingLine = (line: string | undefined) => line !== undefined && (line.startsWith("✅") || line.startsWith("❌"));

export function PipInstallApproval() {
  const [request, setRequest] = useState<PipInstallApprovalRequest | null>(null);
  const [phase, setPhase] = useState<Phase>("awaiting");
  const [log, setLog] = useState<readonly string[]>([]);
  const logRef = useRef<HTMLPreElement>(null);

  const reset = useCallback(() => {
    setRequest(null);
    setPhase("awaiting");
    setLog([]);
  }, []);

  useEffect(
    () =>
      subscribePipInstallRequests((next) => {
        setRequest(next);
        setPhase("awaiting");
        setLog([]);
      }),
    [],
  );

  useEffect(() => request?.subscribeLog((lines) => setLog([...lines])), [request]);

  useEffect(() => {
    if (phase === "installing" && isClosingLine(log.at(-1))) setPhase("done");
  }, [phase, log]);

  useEffect(() => {
    if (phase !== "done") return;
    const timer = setTimeout(reset, DONE_CLOSE_MS);
    return () => clearTimeout(timer);
  }, [phase, reset]);

  useEffect(() => {
    const box = logRef.current;
    if (box) box.scrollTop = box.scrollHeight;
  }, [log, phase]);

  if (!request) return null;

  const cancel = () => {
    request.cancel();
    reset();
  };
  const approve = () => {
    setPhase("installing");
    request.approve();
  };
  const Icon = phase === "installing" ? Loader2 : Package;

  return (
    <Dialog
      open
      onClose={() => {
        if (phase !== "installing") cancel();
      }}
      showCloseButton={phase === "awaiting"}
      title={
        <span className="inline-flex items-center gap-2">
          <Icon className={`h-4 w-4 ${phase === "installing" ? "animate-spin" : ""}`} aria-hidden="true" />
          AI 想自动装 Python 包
        </span>
      }
      description={descriptionOf(phase, request.toolName)}
    >
      <div className="rounded-md border border-border bg-muted px-3 py-2 font-mono text-xs font-bold break-all">{request.summary}</div>
      {phase !== "awaiting" && (
        <pre
          ref={logRef}
          data-testid="pip-install-log"
          className="mt-3 max-h-48 overflow-y-auto rounded-md border border-border bg-muted px-3 py-2 font-mono text-[11px] whitespace-pre-wrap"
        >
          {log.length > 0 ? log.join("\n") : "(暂无输出)"}
        </pre>
      )}
      {phase === "awaiting" && (
        <DialogFooter>
          <Button variant="secondary" onClick={cancel}>
            取消
          </Button>
          <Button variant="primary" onClick={approve}>
            同意装包
          </Button>
        </DialogFooter>
      )}
    </Dialog>
  );
}
