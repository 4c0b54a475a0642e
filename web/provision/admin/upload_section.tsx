// The upload card of the administration page: a plugin archive chosen or dropped on the
// window, its local digest, the upload and the publishing of the uploaded record.
import { Loader2, Upload, X } from "lucide-react";
import { useEffect, useRef, useState, type DragEvent } from "react";
import { fs, path, webview } from "../../platform";
import { errorMessage } from "../../shell/api/errors";
import { Badge, Button, SettingsCard } from "../../shell/kit";
import { getAdminClient, type UploadedPlugin } from "./admin_client";
import { checkUploadFile, digestMismatch, formatSize, sha256Hex } from "./admin_rules";

interface HeldFile {
  name: string;
  size: number;
  /** The content, read when needed (a picked file) or already read (a dropped path). */
  blob: () => Promise<Blob>;
}

function insideRect(element: HTMLElement | null, position: { x: number; y: number }): boolean {
  if (!element) return false;
  const ratio = window.devicePixelRatio || 1;
  const x = position.x / ratio;
  const y = position.y / ratio;
  const rect = element.getBoundingClientRect();
  return x >= rect.left && x <= rect.right && y >= rect.top && y <= rect.bottom;
}

export function UploadSection() {
  const [file, setFile] = useState<HeldFile | null>(null);
  const [digest, setDigest] = useState<string | null>(null);
  const [digesting, setDigesting] = useState(false);
  const [uploading, setUploading] = useState(false);
  const [result, setResult] = useState<UploadedPlugin | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [publishing, setPublishing] = useState(false);
  const [published, setPublished] = useState(false);
  const [dragOver, setDragOver] = useState(false);
  const zone = useRef<HTMLDivElement>(null);
  const inputRef = useRef<HTMLInputElement>(null);
  /** Which file a digest belongs to, so a late digest of a cleared file is dropped. */
  const generation = useRef(0);

  const choose = (candidate: HeldFile) => {
    setError(null);
    setResult(null);
    setPublished(false);
    const refusal = checkUploadFile(candidate.name, candidate.size);
    if (refusal) {
      setError(refusal);
      return;
    }
    const mine = ++generation.current;
    setFile(candidate);
    setDigest(null);
    setDigesting(true);
    void (async () => {
      try {
        const hex = await sha256Hex(await (await candidate.blob()).arrayBuffer());
        if (mine === generation.current) setDigest(hex);
      } catch (err) {
        console.warn("[admin] 算 SHA256 失败:", err);
      } finally {
        if (mine === generation.current) setDigesting(false);
      }
    })();
  };

  const chooseRef = useRef(choose);
  chooseRef.current = choose;

  // A file dropped on the window arrives as a path (the page itself gets no file object).
  useEffect(() => {
    let unlisten: (() => unknown) | null = null;
    let gone = false;
    const onDrop = async (dropped: string) => {
      try {
        const info = await fs.stat(dropped);
        const name = await path.basename(dropped);
        let bytes: Promise<Blob> | null = null;
        chooseRef.current({
          name,
          size: info.size,
          blob: () => (bytes ??= fs.readFile(dropped).then((data) => new Blob([data as BlobPart], { type: "application/zip" }))),
        });
      } catch (err) {
        setError(errorMessage(err));
      }
    };
    webview
      .onDragDropEvent((event) => {
        if (event.type === "leave") setDragOver(false);
        else if (event.type === "enter" || event.type === "over") setDragOver(insideRect(zone.current, event.position));
        else {
          setDragOver(false);
          const first = event.paths?.[0];
          if (first && insideRect(zone.current, event.position)) void onDrop(first);
        }
      })
      .then((stop) => {
        if (gone) void stop();
        else unlisten = stop;
      })
      .catch((err: unknown) => console.warn("[admin] 监听拖放失败:", err));
    return () => {
      gone = true;
      void unlisten?.();
    };
  }, []);

  const clear = () => {
    generation.current++;
    setFile(null);
    setDigest(null);
    setDigesting(false);
    setResult(null);
    setError(null);
    setPublished(false);
    if (inputRef.current) inputRef.current.value = "";
  };

  const upload = async () => {
    if (!file) return;
    setUploading(true);
    setError(null);
    const localDigest = digesting ? null : digest;
    try {
      const answer = await getAdminClient().uploadPlugin(new File([await file.blob()], file.name, { type: "application/zip" }));
      setResult(answer);
      const mismatch = digestMismatch(localDigest, String(answer?.zipSha256 ?? ""));
      if (mismatch) setError(mismatch);
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setUploading(false);
    }
  };

  const publish = async () => {
    if (!result) return;
    setPublishing(true);
    setError(null);
    try {
      await getAdminClient().patchPlugin(result.id, { status: "published" });
      setPublished(true);
    } catch (err) {
      setError(errorMessage(err));
    } finally {
      setPublishing(false);
    }
  };

  // A DOM drop (outside the desktop window) carries the file object itself.
  const onDomDrop = (event: DragEvent) => {
    event.preventDefault();
    setDragOver(false);
    const first = event.dataTransfer?.files?.[0];
    if (first) choose({ name: first.name, size: first.size, blob: () => Promise.resolve(first) });
  };

  return (
    <SettingsCard
      icon={<Upload className="h-4 w-4" aria-hidden="true" />}
      title="上传 plugin"
      subtitle="上传 zip → 服务端解 manifest → COS 存档 + DB 入库（pending）→ 可选立即发布。"
    >
      <div className="flex flex-col gap-3 py-4">
        <div
          ref={zone}
          data-testid="admin-drop-zone"
          data-dragging={dragOver || undefined}
          onDragOver={(e) => e.preventDefault()}
          onDrop={onDomDrop}
          className={`flex items-center justify-center gap-2 rounded-lg border-2 border-dashed px-4 py-8 text-sm text-muted-foreground ${
            dragOver ? "border-primary bg-primary/5" : "border-border"
          }`}
        >
          拖 zip 到这里，或
          <label className="cursor-pointer rounded-md border border-border px-2 py-1 text-foreground hover:bg-accent">
            选文件
            <input
              ref={inputRef}
              type="file"
              accept=".zip,application/zip"
              className="sr-only"
              onChange={(e) => {
                const picked = e.target.files?.[0];
                if (picked) choose({ name: picked.name, size: picked.size, blob: () => Promise.resolve(picked) });
              }}
            />
          </label>
        </div>

        {file && (
          <div data-testid="admin-held-file" className="flex items-center gap-2 text-sm">
            <span className="truncate font-mono">{file.name}</span>
            <span className="text-muted-foreground">{formatSize(file.size)}</span>
            <span className="ml-2 text-xs text-muted-foreground">
              {digesting ? "· 算 SHA256 中…" : digest ? `· SHA256=${digest.slice(0, 12)}…` : ""}
            </span>
            <button
              type="button"
              title="清除"
              aria-label="清除"
              disabled={uploading || publishing}
              onClick={clear}
              className="ml-auto rounded p-1 text-muted-foreground hover:bg-accent disabled:opacity-50"
            >
              <X className="h-4 w-4" aria-hidden="true" />
            </button>
          </div>
        )}

        {result && (
          <div data-testid="admin-upload-result" className="rounded-md border border-success/40 bg-success/5 p-3 font-mono text-xs">
            <p className="mb-1 font-sans text-sm font-medium text-success">上传成功</p>
            <p>{`name: ${result.name}`}</p>
            <p>{`version: v${result.version}`}</p>
            <p>{`zipKey: ${result.zipKey}`}</p>
            <p>{`sha256: ${result.zipSha256}`}</p>
            <p className="flex items-center gap-1">
              status: {published ? <Badge variant="success" label="已发布" /> : <span>{result.status}</span>}
            </p>
          </div>
        )}

        {error && (
          <p role="alert" className="text-sm text-destructive">
            {error}
          </p>
        )}

        <div className="flex gap-2">
          <Button variant="primary" onClick={() => void upload()} disabled={!file || uploading || result !== null}>
            {uploading ? (
              <>
                <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
                上传中…
              </>
            ) : (
              "上传到 COS"
            )}
          </Button>
          {result && !published && (
            <Button onClick={() => void publish()} disabled={publishing}>
              {publishing ? (
                <>
                  <Loader2 className="h-3.5 w-3.5 animate-spin" aria-hidden="true" />
                  发布中…
                </>
              ) : (
                "立即发布（status=published）"
              )}
            </Button>
          )}
        </div>
      </div>
    </SettingsCard>
  );
}
