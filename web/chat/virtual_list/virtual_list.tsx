// A list that draws only the items meeting the scroll viewport, placed absolutely
// from prefix sums of their measured heights.
import { memo, useEffect, useImperativeHandle, useLayoutEffect, useMemo, useReducer, useRef, useState, type ReactNode, type Ref } from "react";
import { flushSync } from "react-dom";
import { FinweckTree } from "./finweck_tree";
import { observeSize } from "./size_observer";

export interface VirtualListApi {
  /** Puts the item's top at the top of the viewport (past the top padding), at once. */
  scrollToKey(key: string): void;
}

export interface RenderAnomaly {
  key: string;
  index: number;
  itemCount: number;
}

export interface VirtualListProps<T> {
  items: readonly T[];
  itemKey: (item: T, index: number) => string;
  itemMinSize: number;
  itemEstimatedSize: number;
  paddingTop?: number;
  paddingBottom?: number;
  scrollEl: HTMLElement | null;
  renderItem: (item: T, index: number) => ReactNode;
  onContentResize?: () => void;
  onRenderAnomaly?: (anomaly: RenderAnomaly) => void;
  apiRef?: Ref<VirtualListApi>;
  onActiveItemChange?: (key: string | null) => void;
  /**
   * Read when the list is mounted: its first drawing is the end of the list, with the
   * scroll container moved to its end before the frame is painted (the items at the top
   * are never drawn on the way).
   */
  startAtEnd?: boolean;
}

/** How long after a change of the items the last item must be drawn. */
export const RENDER_ANOMALY_DELAY_MS = 200;
/** Height changes smaller than this are ignored, so measuring and drawing cannot chase each other. */
const MEASURE_EPSILON = 0.5;

/**
 * A selection that holds some text. Only its anchor and focus are read, and the text
 * between them taken from a range of the document's own: the selection's range count,
 * collapsed state and text are what the browser shows, which makes it lay the page out,
 * and the list asks at every draw.
 */
function hasTextSelection(selection: Selection | null): selection is Selection {
  const anchor = selection?.anchorNode;
  const focus = selection?.focusNode;
  if (!selection || !anchor || !focus) return false;
  if (anchor === focus && selection.anchorOffset === selection.focusOffset) return false;
  const range = document.createRange();
  range.setStart(anchor, selection.anchorOffset);
  range.setEnd(focus, selection.focusOffset);
  // A selection made backwards: the end set before the start collapsed the range onto it.
  if (range.collapsed) {
    range.setStart(focus, selection.focusOffset);
    range.setEnd(anchor, selection.anchorOffset);
  }
  return range.toString() !== "";
}

/** What the list keeps between draws: heights, drawn wrappers, the last reports. */
class ListModel {
  readonly tree: FinweckTree;
  readonly elements = new Map<string, HTMLElement>();
  keyIndex = new Map<string, number>();
  keys: string[] = [];
  listEl: HTMLDivElement | null = null;
  paddings = 0;
  onContentResize: (() => void) | undefined;
  redraw: () => void = () => {};
  retainedCount = 0;
  #heightPending = false;
  #lastActive: string | null = null;
  readonly #reported = new Set<string>();

  constructor(length: number, estimated: number) {
    this.tree = new FinweckTree(length, estimated);
  }

  total(): number {
    return this.tree.sum(this.tree.length) + this.paddings;
  }

  writeHeight(): void {
    const total = this.total();
    if (this.listEl) this.listEl.style.height = total > 0 ? `${total}px` : "";
  }

  /**
   * Takes a wrapper's height. Heights taken while the wrappers are laid out are
   * written to the list element once all of them are taken (`flushHeight`, still
   * before the frame is painted), so that each wrapper's reading does not force
   * another layout; the others are written at once.
   */
  measure(key: string, height: number, duringLayout = false): void {
    const index = this.keyIndex.get(key);
    if (index === undefined || index >= this.tree.length) return;
    if (Math.abs(height - this.tree.getValue(index)) < MEASURE_EPSILON) return;
    this.tree.update(index, height);
    if (duringLayout) this.#heightPending = true;
    else this.writeHeight();
    this.redraw();
    this.onContentResize?.();
  }

  flushHeight(): void {
    if (!this.#heightPending) return;
    this.#heightPending = false;
    this.writeHeight();
  }

  /** Keys of drawn items that the document's text selection touches. */
  retained(): string[] {
    const selection = typeof document === "undefined" ? null : document.getSelection();
    if (!hasTextSelection(selection)) return [];
    const out: string[] = [];
    for (const [key, el] of this.elements) if (selection.containsNode(el, true)) out.push(key);
    return out;
  }

  reportActive(scrollTop: number, viewport: number, paddingTop: number, report: ((key: string | null) => void) | undefined): void {
    let next: string | null = null;
    const n = this.tree.length;
    if (n > 0 && viewport > 0) {
      const probe = scrollTop + viewport / 2 - paddingTop;
      next = this.keys[Math.min(this.tree.getBound(Math.max(0, probe)), n - 1)] ?? null;
    }
    if (next === this.#lastActive) return;
    this.#lastActive = next;
    report?.(next);
  }

  checkLastItem(report: (anomaly: RenderAnomaly) => void): void {
    const index = this.keys.length - 1;
    const key = this.keys[index];
    if (key === undefined || this.#reported.has(key)) return;
    const wrapper = this.listEl?.querySelector(`[data-virtual-list-item-key="${CSS.escape(key)}"]`);
    if (wrapper) return;
    this.#reported.add(key);
    report({ key, index, itemCount: this.keys.length });
  }
}

type DrawItem = (item: unknown, index: number) => ReactNode;

interface ContentProps {
  item: unknown;
  index: number;
  renderItem: DrawItem;
}

/** The drawing of an item, redrawn only when the item, its index or the drawing function change. */
const ItemContent = memo(function ItemContent({ item, index, renderItem }: ContentProps) {
  return <>{renderItem(item, index)}</>;
});

interface ItemProps extends ContentProps {
  model: ListModel;
  itemKey: string;
  top: number;
}

/** The positioned wrapper: moving it does not redraw its content. */
const VirtualItem = memo(function VirtualItem({ model, itemKey, top, item, index, renderItem }: ItemProps) {
  const ref = useRef<HTMLDivElement>(null);
  // Measured when its content is drawn (so the items below move in the same commit), not
  // when the wrapper is only moved: a list redraw that places items forces no layout.
  useLayoutEffect(() => {
    if (ref.current) model.measure(itemKey, ref.current.getBoundingClientRect().height, true);
  }, [model, itemKey, item, index, renderItem]);
  useLayoutEffect(() => {
    const el = ref.current;
    if (!el) return;
    model.elements.set(itemKey, el);
    const stop = observeSize(el, (height) => model.measure(itemKey, height));
    return () => {
      stop();
      if (model.elements.get(itemKey) === el) model.elements.delete(itemKey);
    };
  }, [model, itemKey]);
  return (
    <div
      ref={ref}
      data-virtual-list-item-key={itemKey}
      style={{ position: "absolute", top: 0, left: 0, right: 0, transform: `translateY(${top}px)` }}
    >
      <ItemContent item={item} index={index} renderItem={renderItem} />
    </div>
  );
});

export function VirtualList<T>(props: VirtualListProps<T>) {
  const { items, itemKey, itemMinSize, itemEstimatedSize, scrollEl, renderItem, apiRef } = props;
  const paddingTop = props.paddingTop ?? 0;
  const paddingBottom = props.paddingBottom ?? 0;
  const n = items.length;
  const [model] = useState(() => new ListModel(n, itemEstimatedSize));
  const [, redraw] = useReducer((v: number) => v + 1, 0);
  const [scrollTop, setScrollTop] = useState(0);
  const [viewport, setViewport] = useState(0);
  const latest = useRef(props);
  // Until the frame after the container was moved to its end, the items are drawn from the end.
  const pinnedToEnd = useRef(props.startAtEnd === true);
  const unpinFrame = useRef(0);

  // New items start at the estimated height; heights stay bound to indices.
  if (model.tree.length !== n) model.tree.resize(n, itemEstimatedSize);
  model.paddings = paddingTop + paddingBottom;
  // Every scroll and measured height draws the list again: the keys are taken once per list of items.
  const keyed = useMemo(() => {
    const keys = items.map((item, i) => itemKey(item, i));
    return { keys, keyIndex: new Map(keys.map((key, i) => [key, i])) };
  }, [items, itemKey]);
  const { keys } = keyed;
  model.keys = keys;
  model.keyIndex = keyed.keyIndex;

  // After the wrappers' own layout effects of the same commit.
  useLayoutEffect(() => model.flushHeight());

  useLayoutEffect(() => {
    latest.current = props;
    model.onContentResize = props.onContentResize;
    model.redraw = redraw;
  });

  useLayoutEffect(() => {
    if (!scrollEl) return;
    const onScroll = () => flushSync(() => setScrollTop(scrollEl.scrollTop));
    setScrollTop(scrollEl.scrollTop);
    setViewport(scrollEl.clientHeight);
    scrollEl.addEventListener("scroll", onScroll, { passive: true });
    const stop = observeSize(scrollEl, () => setViewport(scrollEl.clientHeight));
    return () => {
      scrollEl.removeEventListener("scroll", onScroll);
      stop();
    };
  }, [scrollEl]);


  // A selection that ends lets the items it kept drawn go.
  useEffect(() => {
    const onSelection = () => {
      if (model.retainedCount > 0 && !hasTextSelection(document.getSelection())) redraw();
    };
    document.addEventListener("selectionchange", onSelection);
    return () => document.removeEventListener("selectionchange", onSelection);
  }, [model]);

  useImperativeHandle(
    apiRef,
    () => ({
      scrollToKey(key: string) {
        const index = model.keyIndex.get(key);
        if (index === undefined || !scrollEl) return;
        scrollEl.scrollTo({ top: model.tree.sum(index) + paddingTop, behavior: "instant" });
      },
    }),
    [model, scrollEl, paddingTop],
  );

  const total = model.total();
  const top = pinnedToEnd.current ? Math.max(0, total - viewport) : scrollTop;

  // Drawn from the end: once the viewport is known, the container goes to the end at every
  // change of the list's height (the items drawn there are measured, and the ones their new
  // heights bring into view drawn, in the commits that follow before the frame is painted).
  useLayoutEffect(() => {
    if (!pinnedToEnd.current || !scrollEl || viewport === 0) return;
    scrollEl.scrollTop = scrollEl.scrollHeight;
    setScrollTop(scrollEl.scrollTop);
    if (unpinFrame.current === 0)
      unpinFrame.current = requestAnimationFrame(() => {
        pinnedToEnd.current = false;
      });
  }, [scrollEl, viewport, total]);
  useEffect(() => () => cancelAnimationFrame(unpinFrame.current), []);

  // The item at the viewport's centre, after every scroll, viewport and measured change.
  useLayoutEffect(() => {
    model.reportActive(top, viewport, paddingTop, latest.current.onActiveItemChange);
  });

  useEffect(() => {
    if (!latest.current.onRenderAnomaly || items.length === 0) return;
    const timer = setTimeout(() => {
      const report = latest.current.onRenderAnomaly;
      if (report) model.checkLastItem(report);
    }, RENDER_ANOMALY_DELAY_MS);
    return () => clearTimeout(timer);
  }, [model, items]);

  const drawn = new Set<number>();
  if (n > 0) {
    const start = Math.max(0, model.tree.getBound(Math.max(0, top - paddingTop)));
    const end = Math.min(start + Math.ceil(viewport / itemMinSize + 1), n - 1);
    for (let i = start; i <= end; i++) drawn.add(i);
    const retained = model.retained();
    model.retainedCount = retained.length;
    for (const key of retained) {
      const index = model.keyIndex.get(key);
      if (index !== undefined) drawn.add(index);
    }
  }

  return (
    <div
      ref={(el) => {
        model.listEl = el;
      }}
      style={{ position: "relative", width: "100%", height: total > 0 ? total : undefined }}
    >
      {[...drawn]
        .sort((a, b) => a - b)
        .map((index) => {
          const item = items[index]!;
          return (
            <VirtualItem
              key={keys[index]}
              model={model}
              itemKey={keys[index]!}
              index={index}
              top={model.tree.sum(index) + paddingTop}
              item={item}
              renderItem={renderItem as DrawItem}
            />
          );
        })}
    </div>
  );
}
