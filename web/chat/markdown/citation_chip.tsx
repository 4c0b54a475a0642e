// A citation number in an answer: a chip that opens its source record, or a disabled chip
// when the conversation has no such record.
import { ExternalLink, X } from "lucide-react";
import { useRef, useState, useSyncExternalStore } from "react";
import { createPortal } from "react-dom";
import { currentCitationStore, subscribeCurrentCitationStore, type Citation } from "../../engine/citations";
import { openUrl } from "../../platform/opener";
import { Button, useModalFocus } from "../../shell/kit";

function CitationPopup({ n, record, onClose }: { n: number; record: Citation; onClose: () => void }) {
  const panelRef = useRef<HTMLDivElement>(null);
  useModalFocus(panelRef, true, { onEscape: onClose });
  const web = /^https?:\/\//.test(record.source);
  return createPortal(
    <div
      data-testid="citation-backdrop"
      className="fixed inset-0 z-[1000] flex items-center justify-center bg-black/40"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label={`[^${n}] ${record.title}`}
        tabIndex={-1}
        className="flex max-h-[80vh] w-[480px] max-w-[90vw] flex-col overflow-hidden rounded-lg border border-border bg-popover text-popover-foreground shadow-2xl outline-none"
      >
        <div className="flex items-start gap-2 px-4 pt-3 pb-2">
          <span className="shrink-0 rounded bg-primary/10 px-1.5 py-0.5 font-mono text-xs text-primary">[^{n}]</span>
          <h2 className="min-w-0 flex-1 text-sm font-semibold break-words">{record.title}</h2>
          <button
            type="button"
            title="关闭"
            aria-label="关闭"
            onClick={onClose}
            className="rounded p-1 text-muted-foreground hover:bg-accent"
          >
            <X className="h-4 w-4" aria-hidden="true" />
          </button>
        </div>
        <div className="flex flex-col gap-1 px-4 text-xs text-muted-foreground">
          <div className="flex items-center gap-1">
            <span className="min-w-0 break-all">来源:{record.source}</span>
            {web && (
              <button
                type="button"
                title="在浏览器打开"
                aria-label="在浏览器打开"
                onClick={() => {
                  openUrl(record.source).catch((err: unknown) => console.error("[citation] 打开链接失败", err));
                }}
                className="shrink-0 rounded p-0.5 hover:bg-accent"
              >
                <ExternalLink className="h-3.5 w-3.5" aria-hidden="true" />
              </button>
            )}
          </div>
          {record.relevance !== undefined && <div>相关度:{(record.relevance * 100).toFixed(0)}%</div>}
        </div>
        <hr className="mx-4 my-2 border-border" />
        <div className="min-h-0 flex-1 overflow-y-auto px-4 text-sm whitespace-pre-wrap">{record.snippet}</div>
        <div className="flex justify-end border-t border-border px-4 py-2 mt-2">
          <Button onClick={onClose}>关闭</Button>
        </div>
      </div>
    </div>,
    document.body,
  );
}

export function CitationChip({ n }: { n: number }) {
  const store = useSyncExternalStore(subscribeCurrentCitationStore, currentCitationStore);
  const record = store?.get(n);
  const [open, setOpen] = useState(false);
  if (!record) {
    return (
      <button
        type="button"
        disabled
        className="md-cite md-cite-missing mx-0.5 rounded px-1 align-super text-[0.7em] text-muted-foreground opacity-60"
        title={`[^${n}]:无对应资料(可能 LLM 编造)`}
      >
        {n}
      </button>
    );
  }
  return (
    <>
      <button
        type="button"
        className="md-cite mx-0.5 rounded bg-primary/10 px-1 align-super text-[0.7em] text-primary hover:bg-primary/20"
        title={record.title}
        onClick={() => setOpen(true)}
      >
        {n}
      </button>
      {open && <CitationPopup n={n} record={record} onClose={() => setOpen(false)} />}
    </>
  );
}
