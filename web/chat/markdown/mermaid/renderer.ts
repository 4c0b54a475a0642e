// The diagram renderer, loaded at the first diagram and initialised once per theme; drawings
// are cached per theme and source.
import { DiagramViewClient, openDiagramView } from "../../../platform/diagram_view";
import { DiagramCache } from "./cache";
import { openDrawingFrame, type DrawingFrame } from "./drawing_frame";
import { initializeRenderer, renderInto } from "./render_setup";
import { sanitizeSvg } from "./sanitize";
import { normalizeSvg } from "./svg";
import { whenTypingPauses } from "./typing";

export const diagramCache = new DiagramCache();

let loading: Promise<DrawingFrame> | null = null;
let initialisedTheme: "dark" | "light" | null = null;
let counter = 0;

export function currentTheme(): "dark" | "light" {
  return document.documentElement.classList.contains("dark") ? "dark" : "light";
}

/**
 * Called when a view sees the root's dark class change: the next render initialises the
 * renderer again, and the cache is emptied. True when the theme did change.
 */
export function noteThemeChange(): boolean {
  const theme = currentTheme();
  if (initialisedTheme === null || initialisedTheme === theme) return false;
  initialisedTheme = null;
  diagramCache.clear();
  return true;
}

function load(): Promise<DrawingFrame> {
  loading ??= openDrawingFrame();
  loading.catch(() => {
    loading = null;
  });
  return loading;
}

export class Cancelled extends Error {}

// Diagrams are drawn one at a time, each in a task of its own once the page has had a frame
// to paint and handle input: the renderer's steps chain through promises, so diagrams
// started together (every diagram of an answer as it ends) would otherwise run as one task.
// Neither the renderer's load nor a drawing starts while the user types (each is one long task).
let turn: Promise<void> = Promise.resolve();

async function inTurn<T>(work: () => Promise<T>): Promise<T> {
  const previous = turn;
  let release = () => {};
  turn = new Promise((resolve) => (release = resolve));
  try {
    await previous;
    await whenTypingPauses();
    return await work();
  } finally {
    release();
  }
}

async function draw({ mermaid, document: drawing }: DrawingFrame, key: string, trimmed: string, theme: "dark" | "light", signal: AbortSignal): Promise<string> {
  if (signal.aborted) throw new Cancelled();
  if (initialisedTheme !== theme) {
    initializeRenderer(mermaid, theme);
    initialisedTheme = theme;
  }
  // The first diagram of a kind fetches that kind's module: parsing loads it, so the drawing
  // after the next pause does not stop for it and go on whenever it arrives (the first
  // flowchart's drawing still fetches its layout's module midway).
  await mermaid.parse(trimmed);
  await whenTypingPauses();
  if (signal.aborted) throw new Cancelled();
  counter += 1;
  const id = `mmd-${Date.now().toString(36)}-${counter.toString(36)}`;
  const svg = await renderInto(mermaid, drawing, id, trimmed);
  if (signal.aborted) throw new Cancelled();
  return kept(key, svg);
}

/**
 * The drawing as the view shows it, in the cache: every SVG the views show comes this way,
 * from the page's own frame or from the host's drawing page, and is sanitised here whatever
 * drew it.
 */
function kept(key: string, svg: string): string {
  const normalized = normalizeSvg(sanitizeSvg(svg));
  diagramCache.set(key, normalized);
  return normalized;
}

/** The SVG of a diagram source; throws `Cancelled` once `signal` is aborted. */
export async function renderDiagram(source: string, signal: AbortSignal): Promise<string> {
  const trimmed = source.trim();
  if (trimmed === "") throw new Error("图表为空");
  const theme = currentTheme();
  const key = DiagramCache.key(theme, trimmed);
  const hit = diagramCache.get(key);
  if (hit !== undefined) return hit;
  return inTurn(async () => {
    if (signal.aborted) throw new Cancelled();
    // Drawn meanwhile, in an earlier turn, for a diagram of the same source.
    const drawn = diagramCache.get(key);
    if (drawn !== undefined) return drawn;
    const view = await ownView();
    if (view) return drawInOwnView(view, key, trimmed, theme, signal);
    const frame = await load();
    await whenTypingPauses();
    return draw(frame, key, trimmed, theme, signal);
  });
}

let drawingView: Promise<DiagramViewClient | null> | null = null;

/** The host's drawing page, asked for once: null where the host keeps none (in a browser). */
function ownView(): Promise<DiagramViewClient | null> {
  drawingView ??= openDiagramView().then((channel) => (channel === null ? null : new DiagramViewClient(new BroadcastChannel(channel))));
  return drawingView;
}

// In the window, the host's drawing page draws, in a process of its own; the page only takes
// the SVG in (in its turn, after a pause in the typing, as a drawing of its own).
async function drawInOwnView(view: DiagramViewClient, key: string, trimmed: string, theme: "dark" | "light", signal: AbortSignal): Promise<string> {
  const svg = await view.draw(trimmed, theme);
  if (signal.aborted) throw new Cancelled();
  return kept(key, svg);
}
