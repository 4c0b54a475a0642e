// The dialog that opens whenever a backend request is refused for quota (402).
import { AlertTriangle } from "lucide-react";
import { useEffect, useState } from "react";
import { subscribeQuotaExhausted } from "../api/client";
import type { QuotaInfo } from "../api/quota";
import { Button, Dialog, DialogFooter } from "../kit/dialog";
import { setView } from "../shell_store";
import { formatGrouped } from "./numbers";
import { formatResetTime } from "./time_texts";

export const TEXT_QUOTA_DEFAULT = "本次请求超出当前可用算力配额。换个时间再来,或查看是否需要升级套餐。";

function QuotaRow({ label, value, resetsAt }: { label: string; value: number; resetsAt?: string | null }) {
  return (
    <div className="flex items-baseline justify-between gap-4 border-b border-border py-2 last:border-b-0">
      <div className="text-sm">{label}</div>
      <div className="text-right">
        <div className="font-mono text-sm font-medium tabular-nums">{formatGrouped(value)}</div>
        {resetsAt && <div className="text-xs text-muted-foreground">重置于 {formatResetTime(resetsAt)}</div>}
      </div>
    </div>
  );
}

export interface QuotaDialogProps {
  /** The quota signal; the single backend client's by default. */
  subscribe?: (listener: (info: QuotaInfo) => void) => () => void;
}

/** Mounted once beside the main layout; each 402 reply opens it or replaces what it shows. */
export function QuotaDialog({ subscribe = subscribeQuotaExhausted }: QuotaDialogProps) {
  const [info, setInfo] = useState<QuotaInfo | null>(null);
  useEffect(() => subscribe((next) => setInfo(next)), [subscribe]);
  const close = () => setInfo(null);
  return (
    <Dialog
      open={info !== null}
      onClose={close}
      width="sm"
      title={
        <span className="flex items-center gap-2">
          <AlertTriangle className="h-4 w-4 text-warning" aria-hidden="true" />
          算力余量不足
        </span>
      }
      description={info?.backendMessage || TEXT_QUOTA_DEFAULT}
    >
      {info && (
        <div data-testid="quota-dialog">
          <QuotaRow label="5 小时窗口剩余" value={info.window5hRemaining} resetsAt={info.window5hResetsAt} />
          <QuotaRow label="7 日窗口剩余" value={info.window7dRemaining} resetsAt={info.window7dResetsAt} />
          <QuotaRow label="算力包余额" value={info.tokenPackBalance} />
        </div>
      )}
      {info && (
        <DialogFooter>
          <Button onClick={close}>知道了</Button>
          <Button
            variant="primary"
            onClick={() => {
              setView("settings");
              close();
            }}
          >
            去看套餐
          </Button>
        </DialogFooter>
      )}
    </Dialog>
  );
}
