// A dialog showing one image of the working folder, with "另存为".
import { useEffect, useState } from "react";
import { dialog, fs } from "../../platform";
import { Button, Dialog, toast } from "../../shell/kit";
import { errorMessage } from "../open_folder";
import { DEFAULT_MIME_TYPE, imageMimeForName } from "./output_files";

export interface PreviewImage {
  absPath: string;
  fileName: string;
  mimeType?: string;
}

export interface ImagePreviewDialogProps {
  image: PreviewImage | null;
  onClose: () => void;
}

type Loaded = { state: "loading" } | { state: "ready"; url: string } | { state: "failed"; message: string };

function extensionOf(name: string): string {
  const dot = name.lastIndexOf(".");
  return dot > 0 ? name.slice(dot + 1).toLowerCase() : "";
}

export function ImagePreviewDialog({ image, onClose }: ImagePreviewDialogProps) {
  const [loaded, setLoaded] = useState<Loaded>({ state: "loading" });
  const [saving, setSaving] = useState(false);

  useEffect(() => {
    if (!image) return;
    let current = true;
    let url: string | null = null;
    setLoaded({ state: "loading" });
    const mime = image.mimeType && image.mimeType !== DEFAULT_MIME_TYPE ? image.mimeType : imageMimeForName(image.fileName);
    fs.readFile(image.absPath).then(
      (bytes) => {
        url = URL.createObjectURL(new Blob([bytes as BlobPart], { type: mime }));
        if (current) setLoaded({ state: "ready", url });
        else URL.revokeObjectURL(url);
      },
      (err: unknown) => {
        if (current) setLoaded({ state: "failed", message: errorMessage(err) });
      },
    );
    return () => {
      current = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [image]);

  const saveAs = async () => {
    if (!image) return;
    setSaving(true);
    try {
      const ext = extensionOf(image.fileName);
      const target = await dialog.save({
        defaultPath: image.fileName,
        ...(ext ? { filters: [{ name: "图片", extensions: [ext] }] } : {}),
      });
      if (!target) return;
      const bytes = await fs.readFile(image.absPath);
      await fs.writeFile(target, bytes);
      toast.success(`已保存到 ${target}`);
    } catch (err) {
      toast.error(`保存失败:${errorMessage(err)}`);
    } finally {
      setSaving(false);
    }
  };

  return (
    <Dialog open={image !== null} onClose={onClose} title={image?.fileName || "图片"} width="xl" noPadding>
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-auto bg-muted/30 p-2">
        {loaded.state === "loading" && <span className="text-sm text-muted-foreground">加载中…</span>}
        {loaded.state === "failed" && <span className="text-sm text-destructive">{loaded.message}</span>}
        {loaded.state === "ready" && <img src={loaded.url} alt={image?.fileName || "图片"} className="max-h-full max-w-full object-contain" />}
      </div>
      <div className="flex shrink-0 items-center justify-end gap-2 border-t border-border bg-card px-5 py-3">
        <Button variant="secondary" disabled={loaded.state !== "ready" || saving} onClick={() => void saveAs()}>
          另存为
        </Button>
        <Button variant="primary" onClick={onClose}>
          关闭
        </Button>
      </div>
    </Dialog>
  );
}
