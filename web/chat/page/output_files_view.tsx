// The files an answer's tools produced, under the header "产出物": images as
// thumbnails that open the preview, other files as rows that open with the system.
import { Archive, ExternalLink, File, FileSpreadsheet, FileText, Film, Image as ImageIcon, type LucideIcon } from "lucide-react";
import { memo, useEffect, useState } from "react";
import { fs } from "../../platform";
import { openPath } from "../../shell/os_opener";
import { formatFileSize, imageMimeForName, isImageMime, outputIconFor, type OutputFile, type OutputIcon } from "./output_files";
import type { PreviewImage } from "./image_preview_dialog";
import { outputFilePath } from "./workdir_actions";

const ICONS: Record<OutputIcon, LucideIcon> = {
  image: ImageIcon,
  video: Film,
  document: FileText,
  spreadsheet: FileSpreadsheet,
  archive: Archive,
  file: File,
};

type Thumb = { state: "loading" } | { state: "ready"; url: string; absPath: string } | { state: "failed" };

function Thumbnail({ conversationId, file, onPreview }: { conversationId: string; file: OutputFile; onPreview: (image: PreviewImage) => void }) {
  const [thumb, setThumb] = useState<Thumb>({ state: "loading" });
  useEffect(() => {
    let current = true;
    let url: string | null = null;
    setThumb({ state: "loading" });
    (async () => {
      const absPath = await outputFilePath(conversationId, file.fileName);
      const bytes = await fs.readFile(absPath);
      const type = isImageMime(file.mimeType) ? file.mimeType : imageMimeForName(file.fileName);
      url = URL.createObjectURL(new Blob([bytes as BlobPart], { type }));
      if (current) setThumb({ state: "ready", url, absPath });
      else URL.revokeObjectURL(url);
    })().catch((err: unknown) => {
      console.warn("[ChatMainArea] 读取缩略图失败:", err);
      if (current) setThumb({ state: "failed" });
    });
    return () => {
      current = false;
      if (url) URL.revokeObjectURL(url);
    };
  }, [conversationId, file.fileName, file.mimeType]);

  return (
    <button
      type="button"
      title={file.fileName}
      disabled={thumb.state !== "ready"}
      data-output-file={file.fileName}
      onClick={() => {
        if (thumb.state === "ready") onPreview({ absPath: thumb.absPath, fileName: file.fileName, mimeType: file.mimeType });
      }}
      className="flex w-[160px] flex-col gap-1 text-left disabled:cursor-default"
    >
      <span className="flex h-[120px] w-[160px] items-center justify-center overflow-hidden rounded-md border border-border bg-muted/40">
        {thumb.state === "ready" ? (
          <img src={thumb.url} alt={file.fileName} className="h-full w-full object-cover" />
        ) : (
          <ImageIcon
            aria-hidden="true"
            data-thumb-state={thumb.state}
            className={`h-8 w-8 text-muted-foreground ${thumb.state === "loading" ? "animate-pulse" : ""}`}
          />
        )}
      </span>
      <span className="w-[160px] truncate text-xs text-muted-foreground">{file.fileName}</span>
    </button>
  );
}

async function openOutput(conversationId: string, fileName: string): Promise<void> {
  try {
    const absPath = await outputFilePath(conversationId, fileName);
    const result = await openPath(absPath);
    if (!result.success) console.error("[ChatMainArea] openPath 失败:", result.error);
  } catch (err) {
    console.error("[ChatMainArea] handleOpenOutput 异常:", err);
  }
}

function FileRow({ conversationId, file }: { conversationId: string; file: OutputFile }) {
  const Icon = ICONS[outputIconFor(file.mimeType)];
  return (
    <button
      type="button"
      title={file.fileName}
      data-output-file={file.fileName}
      onClick={() => void openOutput(conversationId, file.fileName)}
      className="group/file flex w-full max-w-[420px] items-center gap-2 rounded-md border border-border px-2.5 py-1.5 text-left text-sm hover:bg-accent"
    >
      <Icon aria-hidden="true" className="h-4 w-4 shrink-0 text-muted-foreground" />
      <span className="min-w-0 flex-1 truncate">{file.fileName}</span>
      {file.sizeBytes !== undefined && <span className="shrink-0 text-xs text-muted-foreground">{formatFileSize(file.sizeBytes)}</span>}
      <ExternalLink aria-hidden="true" className="h-3.5 w-3.5 shrink-0 text-muted-foreground opacity-0 group-hover/file:opacity-100" />
    </button>
  );
}

export interface OutputFilesProps {
  conversationId: string;
  files: readonly OutputFile[];
  onPreview: (image: PreviewImage) => void;
}

export const OutputFiles = memo(function OutputFiles({ conversationId, files, onPreview }: OutputFilesProps) {
  if (files.length === 0) return null;
  const images = files.filter((f) => isImageMime(f.mimeType));
  const others = files.filter((f) => !isImageMime(f.mimeType));
  return (
    <section aria-label="产出物" className="mt-3 border-t border-border pt-2">
      <div className="mb-2 text-xs font-medium text-muted-foreground">产出物</div>
      {images.length > 0 && (
        <div className="mb-2 flex flex-wrap gap-3">
          {images.map((file, i) => (
            <Thumbnail key={`${file.fileName}#${i}`} conversationId={conversationId} file={file} onPreview={onPreview} />
          ))}
        </div>
      )}
      {others.length > 0 && (
        <div className="flex flex-col gap-1.5">
          {others.map((file, i) => (
            <FileRow key={`${file.fileName}#${i}`} conversationId={conversationId} file={file} />
          ))}
        </div>
      )}
    </section>
  );
});
