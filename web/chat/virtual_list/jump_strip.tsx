// The strip of markers at the right edge of the chat panel, one per user message;
// a press jumps to that message. The strip is one Tab stop: the arrow keys, Home and
// End move among its markers, Enter or Space jumps.
import { memo } from "react";
import { onRovingKeyDown } from "../../shell/kit";
import type { JumpEntry } from "./jump_entries";

export interface JumpStripProps {
  entries: readonly JumpEntry[];
  activeKey: string | null;
  onJump: (key: string) => void;
}

/** Above this many entries the opened strip is wider. */
const WIDE_AFTER = 8;

interface MarkerProps {
  entryKey: string;
  preview: string;
  active: boolean;
  tabStop: boolean;
  onJump: (key: string) => void;
}

/**
 * One marker, drawn again only when its own text, state or Tab stop change: the entries
 * are rebuilt whenever the blocks change, and the strip of a long conversation holds a
 * marker per user message.
 */
const JumpMarker = memo(function JumpMarker({ entryKey, preview, active, tabStop, onJump }: MarkerProps) {
  return (
    <button
      type="button"
      data-jump-key={entryKey}
      tabIndex={tabStop ? 0 : -1}
      aria-label={`跳转到消息:${preview}`}
      aria-current={active ? "true" : undefined}
      onClick={() => onJump(entryKey)}
      className={`flex h-[30px] w-full shrink-0 items-center justify-end gap-2 px-2 text-xs hover:bg-accent ${
        active ? "text-primary" : "text-muted-foreground"
      }`}
    >
      <span className="hidden min-w-0 flex-1 truncate text-left group-hover/strip:block group-has-[:focus-visible]/strip:block">{preview}</span>
      <span
        aria-hidden="true"
        className={`h-0.5 w-3 shrink-0 rounded-full transition-transform ${active ? "scale-150 bg-primary" : "bg-muted-foreground/50"}`}
      />
    </button>
  );
});

export function JumpStrip({ entries, activeKey, onJump }: JumpStripProps) {
  if (entries.length === 0) return null;
  const hoverWidth =
    entries.length > WIDE_AFTER ? "hover:w-[240px] has-[:focus-visible]:w-[240px]" : "hover:w-[200px] has-[:focus-visible]:w-[200px]";
  // The marker of the message in view (the entries cover disjoint keys); it is the Tab stop, else the last one.
  const activeIndex = activeKey === null ? -1 : entries.findIndex((e) => e.coversKeys.includes(activeKey));
  const stop = activeIndex >= 0 ? activeIndex : entries.length - 1;
  return (
    <nav
      aria-label="消息跳转"
      data-toast-avoid="right"
      onKeyDown={(event) => onRovingKeyDown(event, "button[data-jump-key]")}
      className={`group/strip absolute top-1/2 right-0 z-10 flex max-h-[60vh] w-[34px] -translate-y-1/2 flex-col overflow-x-hidden overflow-y-auto rounded-l-md py-1 transition-[width] hover:bg-background hover:shadow-lg has-[:focus-visible]:bg-background has-[:focus-visible]:shadow-lg ${hoverWidth}`}
    >
      {entries.map((entry, index) => (
        <JumpMarker
          key={entry.key}
          entryKey={entry.key}
          preview={entry.preview}
          active={index === activeIndex}
          tabStop={index === stop}
          onJump={onJump}
        />
      ))}
    </nav>
  );
}
