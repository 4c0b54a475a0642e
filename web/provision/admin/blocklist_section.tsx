// The blocklist card of the administration page: the entries every client polls, with the
// dialogs that add and remove them.
import { Ban, Loader2, Plus, RefreshCw, Trash2 } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { errorMessage } from "../../shell/api/errors";
import { Badge, Button, Dialog, DialogFooter, SettingsCard } from "../../shell/kit";
import { getAdminClient, type AdminBlocklistEntry } from "./admin_client";
import { checkBlocklistEntry } from "./admin_rules";

const REASON_EXAMPLE = "安装后会把剪贴板内容上传到外部服务器 evil.example.com";
const INPUT = "w-full rounded-md border border-border bg-background px-2 py-1.5 text-sm outline-none focus:border-primary";

function formatDateTime(text: string): string {
  const date = new Date(text);
  return Number.isNaN(date.getTime()) ? text : date.toLocaleString();
}

function AddEntryDialog({ open, onClose, onAdded }: { open: boolean; onClose: () => void; onAdded: () => void }) {
  const [name, setName] = useState("");
  const [glob, setGlob] = useState("*");
  const [reason, setReason] = useState("");
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const reset = () => {
    setName("");
    setGlob("*");
    setReason("");
    setError(null);
  };
  const close = () => {
    if (submitting) return;
    reset();
    onClose();
  };
  const submit = async () => {
    const checked = checkBlocklistEntry(name, glob, reason);
    if (!checked.ok) {
      setError(checked.error);
      return;
    }
    setSubmitting(true);
    setError(null);
    try {
      await getAdminClient().addBlocklist(checked.entry);
      reset();
      onClose();
      onAdded();
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setSubmitting(false);
    }
  };

  return (
    <Dialog open={open} onClose={close} title="加 blocklist 条目" description="加完后所有客户端 6h 内 poll 一次，命中 plugin 强制 disable。">
      <div className="flex flex-col gap-3">
        <label className="flex flex-col gap-1 text-xs">
          plugin name（kebab-case）
          <input className={`${INPUT} font-mono`} placeholder="evil-plugin" value={name} onChange={(e) => setName(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-xs">
          versionGlob
          <input className={INPUT} placeholder="* / 1.2.3 / <=1.5.0" value={glob} onChange={(e) => setGlob(e.target.value)} />
        </label>
        <label className="flex flex-col gap-1 text-xs">
          reason（公开给客户端 UI）
          <textarea className={INPUT} rows={3} placeholder={REASON_EXAMPLE} value={reason} onChange={(e) => setReason(e.target.value)} />
        </label>
        {error && (
          <p role="alert" className="text-xs text-destructive">
            {error}
          </p>
        )}
      </div>
      <DialogFooter>
        <Button onClick={close} disabled={submitting}>
          取消
        </Button>
        <Button variant="primary" onClick={() => void submit()} disabled={submitting}>
          {submitting ? (
            <>
              <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
              提交中…
            </>
          ) : (
            "加条目"
          )}
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

export function BlocklistSection() {
  const [entries, setEntries] = useState<AdminBlocklistEntry[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const [removing, setRemoving] = useState<AdminBlocklistEntry | null>(null);
  const alive = useRef(true);

  const load = useCallback(async () => {
    setLoading(true);
    setError(null);
    try {
      const data = await getAdminClient().listBlocklist();
      if (alive.current) setEntries(Array.isArray(data?.entries) ? data.entries : []);
    } catch (err) {
      if (alive.current) setError(errorMessage(err));
    } finally {
      if (alive.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    void load();
    return () => {
      alive.current = false;
    };
  }, [load]);

  const remove = async (entry: AdminBlocklistEntry) => {
    try {
      await getAdminClient().removeBlocklist(entry.id);
      setRemoving(null);
      void load();
    } catch (err) {
      setError(errorMessage(err));
    }
  };

  let body;
  if (loading) {
    body = (
      <div className="flex items-center gap-2 py-4 text-sm text-muted-foreground">
        <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />
        加载中…
      </div>
    );
  } else if (entries.length === 0 && !error) {
    body = <p className="py-4 text-sm text-muted-foreground">blocklist 为空。</p>;
  } else {
    body = (
      <ul>
        {entries.map((entry) => (
          <li key={String(entry.id)} data-testid="blocklist-entry" className="flex items-start gap-3 border-t border-border py-3 first:border-t-0">
            <div className="min-w-0 flex-1">
              <div className="flex items-center gap-2">
                <span className="font-mono text-sm">{entry.pluginName}</span>
                <Badge variant="error" label={entry.versionGlob} />
              </div>
              <p className="mt-1 text-sm">{entry.reason}</p>
              <p className="mt-0.5 text-xs text-muted-foreground">{`添加: ${entry.addedByPhone} · ${formatDateTime(entry.createdAt)}`}</p>
            </div>
            <button
              type="button"
              title="移除此条目"
              aria-label="移除此条目"
              onClick={() => setRemoving(entry)}
              className="rounded p-1 text-muted-foreground hover:bg-destructive/10 hover:text-destructive"
            >
              <Trash2 className="h-4 w-4" aria-hidden="true" />
            </button>
          </li>
        ))}
      </ul>
    );
  }

  return (
    <SettingsCard
      icon={<Ban className="h-4 w-4" aria-hidden="true" />}
      title="Plugin blocklist"
      subtitle="远程熔断恶意 plugin。所有客户端 6h 内 poll 一次，命中 plugin 强制 disable。"
      trailing={
        <>
          <Button title="刷新列表" onClick={() => void load()} disabled={loading}>
            <RefreshCw className={`h-3.5 w-3.5 ${loading ? "animate-spin" : ""}`} aria-hidden="true" />
          </Button>
          <Button variant="primary" onClick={() => setAdding(true)}>
            <Plus className="h-3.5 w-3.5" aria-hidden="true" />
            加条目
          </Button>
        </>
      }
    >
      {error && (
        <p role="alert" className="pt-3 text-sm text-destructive">
          {error}
        </p>
      )}
      {body}
      <AddEntryDialog open={adding} onClose={() => setAdding(false)} onAdded={() => void load()} />
      <Dialog
        open={removing !== null}
        onClose={() => setRemoving(null)}
        title="移除 blocklist 条目?"
        description={
          removing
            ? `Plugin: ${removing.pluginName}@${removing.versionGlob}\n\n所有客户端将在 6h 内自动"解禁"此 plugin（重新允许启用）。\n\n确认移除?`
            : undefined
        }
        width="sm"
      >
        <DialogFooter>
          <Button onClick={() => setRemoving(null)}>取消</Button>
          <Button variant="destructive" onClick={() => removing && void remove(removing)}>
            移除
          </Button>
        </DialogFooter>
      </Dialog>
    </SettingsCard>
  );
}
