// The long tasks of a page's main thread in a Chromium performance trace, each with where its
// time went: scripts (the page's own functions and the libraries they spent it in, from the
// trace's CPU samples), style, layout, paint and garbage collection. With
// KELVRO_BENCH_SOURCEMAPS naming a folder of the build's source maps (`npx vite build
// --sourcemap hidden --outDir <folder>`: the same scripts, their maps beside them), functions
// are named by their source; otherwise by the minified names.
import type { CDPSession } from "@playwright/test";
import { existsSync, readFileSync } from "node:fs";
import { basename, join } from "node:path";
import { SourceMapConsumer } from "source-map-js";

export interface TraceEvent {
  name: string;
  cat?: string;
  ph: string;
  ts: number;
  dur?: number;
  pid: number;
  tid: number;
  id?: string;
  args?: Record<string, unknown> & { name?: string; data?: Record<string, unknown> };
}

interface CallFrame {
  functionName: string;
  url: string;
  lineNumber: number;
  columnNumber: number;
}

interface ProfileNode {
  id: number;
  callFrame: CallFrame;
  parent?: number;
}

/** How many of the app's own functions each task's line names (KELVRO_BENCH_TOP, default 4). */
const APP_FRAMES_SHOWN = Number(process.env.KELVRO_BENCH_TOP || 4);
const SCRIPT = new Set(["FunctionCall", "EvaluateScript", "TimerFire", "FireAnimationFrame", "EventDispatch", "RunMicrotasks", "v8.compile", "v8.callFunction"]);
const PARTS: [string, (name: string) => boolean][] = [
  ["style", (n) => n === "UpdateLayoutTree" || n === "RecalculateStyles"],
  ["layout", (n) => n === "Layout"],
  ["paint", (n) => n === "Paint" || n === "PrePaint" || n === "Layerize" || n === "UpdateLayer" || n === "CompositeLayers"],
  ["gc", (n) => n === "MinorGC" || n === "MajorGC" || n === "BlinkGC.AtomicPhase" || n.startsWith("V8.GC_MC") || n === "V8.GCScavenger"],
];

class Names {
  readonly #maps = new Map<string, SourceMapConsumer | null>();
  constructor(private readonly folder: string | undefined) {}

  #map(url: string): SourceMapConsumer | null {
    const file = basename(new URL(url, "http://x/").pathname);
    if (!this.#maps.has(file)) {
      const path = this.folder ? join(this.folder, "assets", `${file}.map`) : "";
      this.#maps.set(file, path && existsSync(path) ? new SourceMapConsumer(JSON.parse(readFileSync(path, "utf8"))) : null);
    }
    return this.#maps.get(file)!;
  }

  /** "function (source:line)" and whether the source is the page's own code. */
  of(frame: CallFrame): { label: string; own: boolean; library: string | null } {
    const map = frame.url ? this.#map(frame.url) : null;
    if (!map) return { label: `${frame.functionName || "(anonymous)"} (${basename(frame.url ?? "") || "native"}:${frame.lineNumber + 1})`, own: false, library: null };
    const at = map.originalPositionFor({ line: frame.lineNumber + 1, column: frame.columnNumber });
    const source = at.source ?? "";
    const library = /node_modules\/((?:@[^/]+\/)?[^/]+)/.exec(source)?.[1] ?? null;
    const name = at.name ?? frame.functionName ?? "(anonymous)";
    return { label: `${name} (${source.replace(/^.*?(web\/|node_modules\/)/, "")}:${at.line ?? 0})`, own: library === null && source !== "", library };
  }
}

/** The renderer main thread with the most task time. */
function mainThread(events: TraceEvent[]): { pid: number; tid: number } | null {
  const renderers = new Set<string>();
  for (const e of events) if (e.ph === "M" && e.name === "thread_name" && e.args?.name === "CrRendererMain") renderers.add(`${e.pid}:${e.tid}`);
  const time = new Map<string, number>();
  for (const e of events) {
    const key = `${e.pid}:${e.tid}`;
    if (e.name === "RunTask" && renderers.has(key)) time.set(key, (time.get(key) ?? 0) + (e.dur ?? 0));
  }
  const best = [...time.entries()].sort((a, b) => b[1] - a[1])[0]?.[0];
  if (!best) return null;
  const [pid, tid] = best.split(":").map(Number);
  return { pid, tid };
}

interface Sample {
  ts: number;
  node: number;
}

function samples(events: TraceEvent[], pid: number, tid: number): { samples: Sample[]; nodes: Map<number, ProfileNode> } {
  const nodes = new Map<number, ProfileNode>();
  const out: Sample[] = [];
  const clock = new Map<string, number>();
  for (const e of events) {
    if (e.pid !== pid || e.ph !== "P") continue;
    const data = e.args?.data as { startTime?: number; cpuProfile?: { nodes?: ProfileNode[]; samples?: number[] }; timeDeltas?: number[] } | undefined;
    if (!data) continue;
    const id = e.id ?? "";
    if (e.name === "Profile" && e.tid === tid) clock.set(id, data.startTime ?? e.ts);
    if (e.name !== "ProfileChunk" || !clock.has(id)) continue;
    for (const node of data.cpuProfile?.nodes ?? []) nodes.set(node.id, node);
    const ids = data.cpuProfile?.samples ?? [];
    const deltas = data.timeDeltas ?? [];
    let t = clock.get(id)!;
    ids.forEach((node, i) => {
      t += deltas[i] ?? 0;
      out.push({ ts: t, node });
    });
    clock.set(id, t);
  }
  out.sort((a, b) => a.ts - b.ts);
  return { samples: out, nodes };
}

function top(counts: Map<string, number>, n: number, unit: number): string {
  return [...counts.entries()]
    .sort((a, b) => b[1] - a[1])
    .slice(0, n)
    .map(([k, v]) => `${k} ${(v * unit).toFixed(0)}`)
    .join(", ");
}

/**
 * The main thread's tasks of at least `minMs`, each as one line: longest first, or in the order
 * they ran with their start in ms from the trace's first event.
 */
export function longTasks(events: TraceEvent[], minMs: number, order: "longest" | "time" = "longest"): string[] {
  const thread = mainThread(events);
  if (!thread) return ["(no renderer main thread in the trace)"];
  const own = events.filter((e) => e.pid === thread.pid && e.tid === thread.tid && e.ph === "X").sort((a, b) => a.ts - b.ts);
  const origin = own[0]?.ts ?? 0;
  const { samples: all, nodes } = samples(events, thread.pid, thread.tid);
  const names = new Names(process.env.KELVRO_BENCH_SOURCEMAPS);
  const interval = all.length > 1 ? (all.at(-1)!.ts - all[0].ts) / (all.length - 1) / 1000 : 0;
  const tasks = own.filter((e) => e.name === "RunTask" && (e.dur ?? 0) >= minMs * 1000);
  const lines: [number, string][] = [];
  for (const task of tasks) {
    const end = task.ts + task.dur!;
    const inside = own.filter((e) => e.ts >= task.ts && e.ts < end && e !== task);
    const parts = new Map<string, number>();
    let scriptEnd = 0;
    for (const e of inside) {
      if (SCRIPT.has(e.name) && e.ts >= scriptEnd) {
        parts.set("script", (parts.get("script") ?? 0) + (e.dur ?? 0));
        scriptEnd = e.ts + (e.dur ?? 0);
      }
      for (const [part, is] of PARTS) if (is(e.name)) parts.set(part, (parts.get(part) ?? 0) + (e.dur ?? 0));
    }
    const app = new Map<string, number>();
    const libs = new Map<string, number>();
    for (const s of all) {
      if (s.ts < task.ts || s.ts >= end) continue;
      let ownLabel = "(outside the page's code)";
      let lib: string | null = null;
      for (let node = nodes.get(s.node); node; node = node.parent !== undefined ? nodes.get(node.parent) : undefined) {
        if (!node.callFrame.url) continue;
        const name = names.of(node.callFrame);
        lib ??= name.library ?? (name.own ? "page" : basename(node.callFrame.url));
        if (name.own) {
          ownLabel = name.label;
          break;
        }
      }
      app.set(ownLabel, (app.get(ownLabel) ?? 0) + 1);
      const leaf = lib ?? nodes.get(s.node)?.callFrame.functionName ?? "(native)";
      libs.set(leaf, (libs.get(leaf) ?? 0) + 1);
    }
    const ms = (us: number | undefined) => ((us ?? 0) / 1000).toFixed(order === "time" ? 1 : 0);
    const at = order === "time" ? `${((task.ts - origin) / 1000).toFixed(1)} ms` : `${((task.ts - origin) / 1e6).toFixed(1)} s`;
    lines.push([
      order === "time" ? -task.ts : task.dur!,
      `task ${ms(task.dur)} ms at ${at}: script ${ms(parts.get("script"))}, style ${ms(parts.get("style"))}, ` +
        `layout ${ms(parts.get("layout"))}, paint ${ms(parts.get("paint"))}, gc ${ms(parts.get("gc"))} | in ${top(app, APP_FRAMES_SHOWN, interval)} | leaf ${top(libs, 3, interval)}`,
    ]);
  }
  return [`${tasks.length} tasks of ${minMs} ms or more`, ...lines.sort((a, b) => b[0] - a[0]).map(([, line]) => line)];
}

/**
 * Starts a Chromium trace of the page's main thread (timeline, script and profiler samples)
 * over `cdp`; the answer ends it and gives its events.
 */
export async function startTrace(cdp: CDPSession): Promise<() => Promise<TraceEvent[]>> {
  const events: TraceEvent[] = [];
  cdp.on("Tracing.dataCollected", (data) => events.push(...(data.value as unknown as TraceEvent[])));
  const complete = new Promise<void>((resolve) => cdp.once("Tracing.tracingComplete", () => resolve()));
  await cdp.send("Tracing.start", {
    transferMode: "ReportEvents",
    traceConfig: {
      includedCategories: ["devtools.timeline", "disabled-by-default-devtools.timeline", "v8.execute", "disabled-by-default-v8.cpu_profiler", "blink.user_timing"],
    },
  });
  return async () => {
    await cdp.send("Tracing.end");
    await complete;
    return events;
  };
}
