// The page of the application that the window's host keeps in a web view of its own, shown
// nowhere, to draw the page's diagrams: its web process is not the page's, so a drawing does
// not hold up the page. The two talk over a channel of the application's origin. Without such
// a page (in a browser, say) the page draws in a frame of its own instead.

export const DIAGRAM_CHANNEL = "kelvro-diagrams";

export type DiagramTheme = "dark" | "light";

/** What goes over the channel, both ways. */
export type DiagramMessage =
  | { kind: "draw"; id: string; source: string; theme: DiagramTheme }
  | { kind: "drawn"; id: string; svg: string }
  | { kind: "failed"; id: string; message: string }
  /** The drawing page listens (once loaded, and again after its process was started anew). */
  | { kind: "ready" };

/** Whether the host keeps a drawing page: it marks the root before the page's scripts run. */
export function hostDrawsDiagrams(): boolean {
  return typeof document !== "undefined" && document.documentElement.dataset.diagrams === "own-view";
}

/** The drawing's failure as the drawing page reported it. */
export class DiagramDrawingError extends Error {}

export const DRAWING_PAGE_LOST = "绘图页面意外退出，图表未能生成";

interface Waiting {
  request: Extract<DiagramMessage, { kind: "draw" }>;
  sent: number;
  resolve: (svg: string) => void;
  reject: (err: Error) => void;
}

/**
 * The page's end of the channel. A request sent before the drawing page listened is lost: the
 * drawing page says "ready" when it starts listening, and what is still waiting is sent again,
 * once (a diagram whose drawing ended the drawing page's process twice fails).
 */
export class DiagramViewClient {
  private readonly channel: BroadcastChannel;
  private readonly waiting = new Map<string, Waiting>();

  constructor(channel: BroadcastChannel = new BroadcastChannel(DIAGRAM_CHANNEL)) {
    this.channel = channel;
    this.channel.onmessage = (event: MessageEvent<DiagramMessage>) => this.receive(event.data);
  }

  draw(source: string, theme: DiagramTheme): Promise<string> {
    const request = { kind: "draw", id: crypto.randomUUID(), source, theme } as const;
    return new Promise((resolve, reject) => {
      this.waiting.set(request.id, { request, sent: 1, resolve, reject });
      this.channel.postMessage(request);
    });
  }

  private receive(message: DiagramMessage): void {
    if (message.kind === "ready") {
      for (const [id, entry] of this.waiting) {
        if (entry.sent >= 2) {
          this.waiting.delete(id);
          entry.reject(new DiagramDrawingError(DRAWING_PAGE_LOST));
        } else {
          entry.sent += 1;
          this.channel.postMessage(entry.request);
        }
      }
      return;
    }
    if (message.kind !== "drawn" && message.kind !== "failed") return;
    const entry = this.waiting.get(message.id);
    if (!entry) return;
    this.waiting.delete(message.id);
    if (message.kind === "drawn") entry.resolve(message.svg);
    else entry.reject(new DiagramDrawingError(message.message));
  }
}
