// A request of the model to upload files: the user picks them with the system's picker or
// skips.
import { Upload } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import type { UploadedFile, UploadItem } from "../../engine/permissions";
import { open } from "../../platform/dialog";
import { Button } from "../../shell/kit";
import { InteractionCard } from "./card";

export const SKIPPED = "老师跳过了上传";
export const NOTHING_CHOSEN = "老师取消了文件选择";
export const PICKER_FAILED = "文件选择器异常";

/** One picked path as the upload record: its name is what follows the last separator. */
export function uploadedFile(absPath: string): UploadedFile {
  const normal = absPath.replace(/\\/g, "/");
  return { absPath, fileName: normal.slice(normal.lastIndexOf("/") + 1) };
}

export function UploadOverlay({ item }: { item: UploadItem }) {
  const [picking, setPicking] = useState(false);
  const live = useRef(true);
  useEffect(() => {
    live.current = true;
    return () => {
      live.current = false;
    };
  }, []);

  const pick = async () => {
    setPicking(true);
    try {
      const chosen = await open({
        multiple: true,
        filters: [{ name: "支持的格式", extensions: item.allowedExtensions }],
      });
      const paths = chosen === null ? [] : Array.isArray(chosen) ? chosen : [chosen];
      if (paths.length === 0) item.cancel(NOTHING_CHOSEN);
      else item.submit(paths.map(uploadedFile));
    } catch (err) {
      console.error("[UploadOverlay] file picker 异常:", err);
      item.cancel(PICKER_FAILED);
    } finally {
      if (live.current) setPicking(false);
    }
  };

  return (
    <InteractionCard
      label="上传文件"
      icon={<Upload className="h-4 w-4" aria-hidden="true" />}
      header={
        <span>
          AI 需要上传文件：<strong className="font-semibold">{item.reason}</strong>
        </span>
      }
      onSkip={() => item.cancel(SKIPPED)}
    >
      <div className="flex flex-wrap items-center justify-between gap-2">
        <span className="text-xs text-muted-foreground">支持：{item.allowedExtensions.join(" / ")}</span>
        <Button variant="primary" disabled={picking} onClick={() => void pick()}>
          {picking ? "处理中…" : "选择文件"}
        </Button>
      </div>
    </InteractionCard>
  );
}
