// A file change drawn as coloured rows: a header with the path, the kind of change and
// the counts, and a body of at most 400 rows, highlighted in the file's language.
import { ChevronDown, ChevronRight, FileMinus, FilePen, FilePlus } from "lucide-react";
import { useState } from "react";
import { hunkRows, type DiffPayload, type DiffRow } from "../../tools/files/diff_payload";
import { highlightCode, languageForFileName, PLAINTEXT } from "../markdown/languages";

/** The most rows a card draws, however large the change. */
export const DIFF_ROW_LIMIT = 400;

const STATUS_WORDS: Readonly<Record<DiffPayload["status"], string>> = {
  create: "新建",
  delete: "删除",
  noop: "无变化",
  update: "修改",
};

export type DiffBodyLine = { type: "row"; row: DiffRow } | { type: "gap" } | { type: "note"; text: string };

/** What the body shows, row by row, within the row limit. */
export function diffBodyLines(payload: DiffPayload): DiffBodyLine[] {
  const limit = DIFF_ROW_LIMIT;
  if (payload.status === "create") {
    const preview = payload.newFilePreview ?? "";
    if (preview === "") return [{ type: "note", text: "（空文件）" }];
    const lines = preview.split("\n");
    if (lines.length > 1 && lines[lines.length - 1] === "") lines.pop();
    const out: DiffBodyLine[] = lines
      .slice(0, limit)
      .map((text, i) => ({ type: "row", row: { kind: "add", oldLine: null, newLine: i + 1, text } }));
    if (lines.length > limit) out.push({ type: "note", text: `……（共 ${lines.length} 行，仅显示前 ${limit} 行）` });
    return out;
  }
  if (payload.status === "noop") return [{ type: "note", text: "（文件内容无变化）" }];
  if (payload.hunks.length === 0) return [{ type: "note", text: "（无 hunk）" }];
  const out: DiffBodyLine[] = [];
  let shown = 0;
  let truncated = false;
  payload.hunks.forEach((hunk, i) => {
    if (truncated) return;
    const rows = hunkRows(hunk);
    let take = rows.length;
    if (shown + rows.length > limit) {
      take = limit - shown;
      truncated = true;
    }
    if (take <= 0) return;
    for (const row of rows.slice(0, take)) out.push({ type: "row", row });
    shown += take;
    if (i < payload.hunks.length - 1) out.push({ type: "gap" });
  });
  if (truncated) out.push({ type: "note", text: `……（diff 过长，截断在 ${limit} 行）` });
  return out;
}

const ROW_TINT: Record<DiffRow["kind"], string> = {
  add: "bg-success/10",
  del: "bg-destructive/10",
  context: "",
};

const SIGN: Record<DiffRow["kind"], string> = { add: "+", del: "-", context: " " };

function RowView({ row, language }: { row: DiffRow; language: string }) {
  const html = language === PLAINTEXT ? undefined : highlightCode(row.text, language);
  return (
    <div data-row={row.kind} className={`flex min-w-max ${ROW_TINT[row.kind]}`}>
      <span title={row.oldLine === null ? undefined : `旧 ${row.oldLine}`} className="w-10 shrink-0 select-none pr-1 text-right text-muted-foreground/70">
        {row.oldLine ?? ""}
      </span>
      <span title={row.newLine === null ? undefined : `新 ${row.newLine}`} className="w-10 shrink-0 select-none pr-1 text-right text-muted-foreground/70">
        {row.newLine ?? ""}
      </span>
      <span
        className={`w-4 shrink-0 select-none text-center ${row.kind === "add" ? "text-success" : row.kind === "del" ? "text-destructive" : ""}`}
      >
        {SIGN[row.kind]}
      </span>
      {html === undefined ? (
        <span className="whitespace-pre pr-3">{row.text}</span>
      ) : (
        <span className="whitespace-pre pr-3" dangerouslySetInnerHTML={{ __html: html }} />
      )}
    </div>
  );
}

const STATUS_ICONS = { create: FilePlus, delete: FileMinus } as const;

export function DiffCard({ payload, defaultExpanded = true }: { payload: DiffPayload; defaultExpanded?: boolean }) {
  const [expanded, setExpanded] = useState(defaultExpanded);
  const Chevron = expanded ? ChevronDown : ChevronRight;
  const Icon = payload.status === "create" || payload.status === "delete" ? STATUS_ICONS[payload.status] : FilePen;
  const language = languageForFileName(payload.filePath);
  return (
    <div data-testid="diff-card" className="overflow-hidden rounded-md border border-border bg-card text-xs">
      <button
        type="button"
        aria-expanded={expanded}
        onClick={() => setExpanded((open) => !open)}
        className="flex w-full items-center gap-1.5 px-2 py-1.5 text-left transition-colors hover:bg-accent"
      >
        <Chevron className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        <Icon className="h-3.5 w-3.5 shrink-0 text-muted-foreground" aria-hidden="true" />
        <span className="min-w-0 truncate font-mono text-foreground">{payload.filePath}</span>
        <span className="shrink-0 text-muted-foreground">{STATUS_WORDS[payload.status]}</span>
        {(payload.addCount > 0 || payload.delCount > 0) && (
          <span className="shrink-0 font-mono">
            {payload.addCount > 0 && <span className="text-success">+{payload.addCount}</span>}
            {payload.addCount > 0 && payload.delCount > 0 && <span className="text-muted-foreground"> / </span>}
            {payload.delCount > 0 && <span className="text-destructive">-{payload.delCount}</span>}
          </span>
        )}
      </button>
      {expanded && (
        <div data-testid="diff-body" className="max-h-[480px] overflow-auto border-t border-border font-mono leading-5">
          {diffBodyLines(payload).map((line, i) =>
            line.type === "row" ? (
              <RowView key={i} row={line.row} language={language} />
            ) : line.type === "gap" ? (
              <div key={i} data-row="gap" className="select-none px-2 text-muted-foreground">
                …
              </div>
            ) : (
              <div key={i} data-row="note" className="px-2 py-1 font-sans text-muted-foreground">
                {line.text}
              </div>
            ),
          )}
        </div>
      )}
    </div>
  );
}
