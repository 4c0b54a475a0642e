// The page of the application that the window's host keeps in a web view of its own, shown
// nowhere, to draw the page's diagrams: its web process is not the page's, so a drawing does
// not hold up the page. The host opens it at the first diagram and ends it after a quiet while.
// The two talk over a channel whose name the host makes for the window and gives only to them:
// to this page in its answer to `diagram_view`, to the drawing page in a script of its own web
// view. No other page of the origin can listen or answer on it. Without such a page (in a
// browser, say) the host answers null and the page draws in a frame of its own instead.
import { invoke } from "./ipc";

export type DiagramTheme = "dark" | "light";

/** What goes over the channel, both ways. */
export type DiagramMessage =
  | { kind: "draw"; id: string; source: string; theme: DiagramTheme }
  | { kind: "drawn"; id: string; svg: string }
  | { kind: "failed"; id: string; message: string }
  /** The drawing page listens (once loaded, and again after its process was started anew). */
  | { kind: "ready" };

/** The drawing page's window: the host's script names the channel before the page's own scripts run. */
export interface DiagramViewWindow extends Window {
  kelvroDiagramChannel?: string;
}

/**
 * Asks the host for its drawing page, a new one when `fresh`; the host opens it when it is not
 * open and keeps it for a quiet while from now. Answers the channel's name, or null when the
 * host keeps no drawing page (or cannot be asked).
 */
export async function openDiagramView(fresh = false): Promise<string | null> {
  try {
    const answer = await invoke<{ channel?: unknown } | null>("diagram_view", { fresh });
    return typeof answer?.channel === "string" ? answer.channel : null;
  } catch {
    return null;
  }
}

/** The drawing's failure as the drawing page reported it, or the page's own when it did not. */
export class DiagramDrawingError extends Error {}

export const DRAWING_PAGE_LOST = "绘图页面意外退出，图表未能生成";

/** How long one drawing may take in the drawing page. */
export const DRAW_TIME_LIMIT_MS = 20_000;

export function drawingTimedOut(limitMs: number): string {
  return `图表在 ${Math.round(limitMs / 1000)} 秒内没有画完，绘图页面已重新载入，可以重新生成或简化这张图`;
}

export interface DiagramViewOptions {
  /** How long one drawing may take before the drawing page is started anew and the drawing fails. */
  timeLimitMs?: number;
  /** Asks the host for its drawing page (`openDiagramView` unless a test gives another). */
  open?: (fresh: boolean) => Promise<unknown>;
}

interface Waiting {
  request: Extract<DiagramMessage, { kind: "draw" }>;
  sent: number;
  timer: ReturnType<typeof setTimeout>;
  resolve: (svg: string) => void;
  reject: (err: Error) => void;
}

/**
 * The page's end of the channel. A request sent before the drawing page listened is lost: the
 * drawing page says "ready" when it starts listening, and what is still waiting is sent again,
 * once (a diagram whose drawing ended the drawing page's process twice fails). A drawing not
 * answered within the time limit fails, and the host starts a new drawing page, so that one
 * drawing that never ends holds up no later diagram.
 */
export class DiagramViewClient {
  private readonly channel: BroadcastChannel;
  private readonly waiting = new Map<string, Waiting>();
  private readonly timeLimitMs: number;
  private readonly open: (fresh: boolean) => Promise<unknown>;

  constructor(channel: BroadcastChannel, options: DiagramViewOptions = {}) {
    this.channel = channel;
    this.timeLimitMs = options.timeLimitMs ?? DRAW_TIME_LIMIT_MS;
    this.open = options.open ?? openDiagramView;
    this.channel.onmessage = (event: MessageEvent<DiagramMessage>) => this.receive(event.data);
  }

  async draw(source: string, theme: DiagramTheme): Promise<string> {
    // The host may have ended its drawing page meanwhile: asking opens it again.
    await this.open(false);
    const request = { kind: "draw", id: crypto.randomUUID(), source, theme } as const;
    return new Promise((resolve, reject) => {
      this.waiting.set(request.id, { request, sent: 1, timer: this.limit(request.id), resolve, reject });
      this.channel.postMessage(request);
    });
  }

  private limit(id: string): ReturnType<typeof setTimeout> {
    return setTimeout(() => {
      const entry = this.take(id);
      if (!entry) return;
      entry.reject(new DiagramDrawingError(drawingTimedOut(this.timeLimitMs)));
      this.open(true).catch(() => {});
    }, this.timeLimitMs);
  }

  private take(id: string): Waiting | undefined {
    const entry = this.waiting.get(id);
    if (!entry) return undefined;
    this.waiting.delete(id);
    clearTimeout(entry.timer);
    return entry;
  }

  private receive(message: DiagramMessage): void {
    if (message.kind === "ready") {
      for (const [id, entry] of this.waiting) {
        if (entry.sent >= 2) {
          this.take(id)?.reject(new DiagramDrawingError(DRAWING_PAGE_LOST));
        } else {
          entry.sent += 1;
          clearTimeout(entry.timer);
          entry.timer = this.limit(id);
          this.channel.postMessage(entry.request);
        }
      }
      return;
    }
    if (message.kind !== "drawn" && message.kind !== "failed") return;
    const entry = this.take(message.id);
    if (!entry) return;
    if (message.kind === "drawn") entry.resolve(message.svg);
    else entry.reject(new DiagramDrawingError(message.message));
  }
}
