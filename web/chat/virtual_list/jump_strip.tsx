// The strip of markers at the right edge of the chat panel, one per user message;
// a press jumps to that message. The strip is one Tab stop: the arrow keys, Home and
// End move among its markers, Enter or Space jumps. Only the markers in the strip's
// own view are drawn (a long conversation has a marker per user message), with the
// Tab stop and the focused marker wherever they are; a key that moves the focus to a
// marker out of view draws it and scrolls it into view.
import { memo, useEffect, useLayoutEffect, useReducer, useRef, useState, type FocusEvent, type KeyboardEvent } from "react";
import { rovingIndex } from "../../shell/kit";
import type { JumpEntry } from "./jump_entries";

export interface JumpStripProps {
  entries: readonly JumpEntry[];
  activeKey: string | null;
  onJump: (key: string) => void;
  /** The width of the list's own scroll bar at the right edge: the strip stands left of it. */
  barWidth?: number;
}

/** Above this many entries the opened strip is wider. */
const WIDE_AFTER = 8;
/** A marker's height (its `h-[30px]`) and the strip's padding above the first one (`py-1`). */
const MARKER_PX = 30;
const PADDING_TOP_PX = 4;
/** The strip's greatest height as a share of the window's (its `max-h-[60vh]`). */
const MAX_HEIGHT_SHARE = 0.6;
/** Markers drawn beyond each end of the view. */
const OVERSCAN = 4;

interface MarkerProps {
  entryKey: string;
  preview: string;
  active: boolean;
  tabStop: boolean;
  top: number;
  onJump: (key: string) => void;
}

/**
 * One marker, drawn again only when its own text, state, place or Tab stop change: the
 * entries are rebuilt whenever the blocks change.
 */
const JumpMarker = memo(function JumpMarker({ entryKey, preview, active, tabStop, top, onJump }: MarkerProps) {
  return (
    <button
      type="button"
      data-jump-key={entryKey}
      tabIndex={tabStop ? 0 : -1}
      aria-label={`跳转到消息:${preview}`}
      aria-current={active ? "true" : undefined}
      onClick={() => onJump(entryKey)}
      style={{ top }}
      className={`absolute left-0 flex h-[30px] w-full items-center justify-end gap-2 px-2 text-xs hover:bg-accent ${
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

/** How many markers the strip's view holds at most (the window's height sets the strip's). */
function markersInView(): number {
  return Math.ceil((window.innerHeight * MAX_HEIGHT_SHARE) / MARKER_PX) + 1;
}

function useMarkersInView(): number {
  const [count, setCount] = useState(markersInView);
  useEffect(() => {
    const onResize = () => setCount(markersInView());
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return count;
}

const keyOf = (target: EventTarget | null): string | null => (target instanceof HTMLElement ? target.getAttribute("data-jump-key") : null);

export function JumpStrip({ entries, activeKey, onJump, barWidth = 0 }: JumpStripProps) {
  const navRef = useRef<HTMLElement>(null);
  const inView = useMarkersInView();
  // The first marker in the strip's view, from its scroll offset.
  const [first, setFirst] = useState(0);
  // The marker that has the focus, drawn wherever the strip is scrolled; the one a key moved the focus to.
  const focused = useRef<string | null>(null);
  const toFocus = useRef<string | null>(null);
  const [, redraw] = useReducer((v: number) => v + 1, 0);

  useLayoutEffect(() => {
    const key = toFocus.current;
    toFocus.current = null;
    if (key === null || !navRef.current) return;
    for (const el of navRef.current.querySelectorAll<HTMLElement>("button[data-jump-key]")) if (el.getAttribute("data-jump-key") === key) el.focus();
  });

  if (entries.length === 0) return null;
  const n = entries.length;
  const hoverWidth = n > WIDE_AFTER ? "hover:w-[240px] has-[:focus-visible]:w-[240px]" : "hover:w-[200px] has-[:focus-visible]:w-[200px]";
  // The marker of the message in view (the entries cover disjoint keys); it is the Tab stop, else the last one.
  const activeIndex = activeKey === null ? -1 : entries.findIndex((e) => e.coversKeys.includes(activeKey));
  const stop = activeIndex >= 0 ? activeIndex : n - 1;

  const drawn = new Set<number>();
  const from = Math.max(0, Math.min(first, n - inView) - OVERSCAN);
  for (let i = from; i < Math.min(n, from + inView + 2 * OVERSCAN); i++) drawn.add(i);
  drawn.add(stop);
  const focusedIndex = focused.current === null ? -1 : entries.findIndex((e) => e.key === focused.current);
  if (focusedIndex >= 0) drawn.add(focusedIndex);

  const onKeyDown = (event: KeyboardEvent<HTMLElement>) => {
    const key = keyOf(event.target);
    const next = rovingIndex(event.key, key === null ? -1 : entries.findIndex((e) => e.key === key), n);
    if (next === null) return;
    event.preventDefault();
    focused.current = toFocus.current = entries[next]!.key;
    redraw();
  };
  const onFocus = (event: FocusEvent<HTMLElement>) => {
    focused.current = keyOf(event.target);
  };
  const onBlur = (event: FocusEvent<HTMLElement>) => {
    if (!(event.relatedTarget instanceof Node && event.currentTarget.contains(event.relatedTarget))) focused.current = null;
  };
  const onScroll = () => {
    const nav = navRef.current;
    if (nav) setFirst(Math.floor(Math.max(0, nav.scrollTop - PADDING_TOP_PX) / MARKER_PX));
  };

  // At rest the strip draws no scroll bar beside the list's (it still scrolls by the wheel and
  // follows the focus); hovered or focused it is a panel over the list, with a thin bar of its own.
  return (
    <nav
      ref={navRef}
      aria-label="消息跳转"
      data-toast-avoid="right"
      onKeyDown={onKeyDown}
      onFocus={onFocus}
      onBlur={onBlur}
      onScroll={onScroll}
      style={{ right: barWidth }}
      className={`group/strip absolute top-1/2 right-0 z-10 flex max-h-[60vh] w-[34px] -translate-y-1/2 flex-col overflow-x-hidden overflow-y-auto rounded-l-md py-1 [scrollbar-width:none] transition-[width] hover:bg-background hover:shadow-lg hover:[scrollbar-width:thin] has-[:focus-visible]:bg-background has-[:focus-visible]:shadow-lg has-[:focus-visible]:[scrollbar-width:thin] ${hoverWidth}`}
    >
      <div className="relative w-full shrink-0" style={{ height: n * MARKER_PX }}>
        {[...drawn]
          .sort((a, b) => a - b)
          .map((index) => {
            const entry = entries[index]!;
            return (
              <JumpMarker
                key={entry.key}
                entryKey={entry.key}
                preview={entry.preview}
                active={index === activeIndex}
                tabStop={index === stop}
                top={index * MARKER_PX}
                onJump={onJump}
              />
            );
          })}
      </div>
    </nav>
  );
}
