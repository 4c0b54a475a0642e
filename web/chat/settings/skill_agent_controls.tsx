// The trailing buttons the "技能" and "Agents" sections share: open the folder with
// the system, and reload (turning and disabled while it runs).
import { FolderOpen, RefreshCw } from "lucide-react";
import { useState } from "react";
import { toast } from "../../shell/kit/toast";
import { openDirectory } from "../../shell/os_opener";
import { errorMessage } from "../open_folder";

const ICON_BUTTON = "inline-flex h-7 w-7 items-center justify-center rounded-md border border-border hover:bg-accent disabled:opacity-50";

export function FolderButton({ label, folder }: { label: string; folder: () => Promise<string> }) {
  const open = async () => {
    try {
      const result = await openDirectory(await folder());
      if (!result.success) toast.error(`打开文件夹失败：${result.error || "未知错误"}`);
    } catch (err) {
      toast.error(`打开文件夹失败：${errorMessage(err)}`);
    }
  };
  return (
    <button type="button" title={label} aria-label={label} className={ICON_BUTTON} onClick={() => void open()}>
      <FolderOpen className="h-3.5 w-3.5" aria-hidden="true" />
    </button>
  );
}

export function ReloadButton({ busy, onClick }: { busy: boolean; onClick: () => void }) {
  return (
    <button type="button" title="重新加载" aria-label="重新加载" disabled={busy} className={ICON_BUTTON} onClick={onClick}>
      <RefreshCw className={`h-3.5 w-3.5 ${busy ? "animate-spin" : ""}`} aria-hidden="true" />
    </button>
  );
}

/** Runs a load with the busy flag set, showing its failure as a toast. */
export function useReload(load: () => Promise<void>): [boolean, () => void] {
  const [busy, setBusy] = useState(false);
  const run = () => {
    setBusy(true);
    load()
      .catch((err: unknown) => toast.error(`重新加载失败：${errorMessage(err)}`))
      .finally(() => setBusy(false));
  };
  return [busy, run];
}
