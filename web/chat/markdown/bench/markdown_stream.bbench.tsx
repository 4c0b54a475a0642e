// A 30,000-character answer (prose, tables, code, formulas) streamed in 3,000 pieces of 10
// characters, each piece in a task of its own as the stream delivers them (a timer chain: one
// piece every 4 ms or so, 2,500 characters a second, when the work leaves room), in one run:
// - "full parse": every piece parses the whole text and draws at once (the view as it was);
// - "incremental": every piece parses from the last block that may still change and draws at once;
// - "incremental, per frame": as the chat page does it, drawings folded into one per animation frame.
// Prints per-piece work (mean over all pieces, the first tenth and the last tenth, near 30,000 characters),
// per-drawing work, the longest main-thread task (Long Tasks API and the longest handler seen),
// the number of drawings and the wall time; and one full drawing of the whole text by a fresh view.
//
//   cd web && npm run bench:browser
import { cleanup, render } from "@testing-library/react";
import { flushSync } from "react-dom";
import { createRoot } from "react-dom/client";
import { expect, it } from "vitest";
import { FrameCoalescer } from "../../virtual_list/frame_coalescer";
import { MarkdownTree, MarkdownView } from "../markdown_view";
import { parseMarkdown } from "../parse";
import { longAnswer } from "./long_answer";

const LENGTH = 30_000;
const PIECE = 10;

function FullParseView({ source }: { source: string }) {
  return <MarkdownTree tree={parseMarkdown(source)} source={source} streaming />;
}

type Mode = "full parse" | "incremental" | "incremental, per frame";

interface Run {
  pieces: number[];
  drawings: number[];
  longTasks: number[];
  wallMs: number;
}

const mean = (xs: number[]) => (xs.length === 0 ? 0 : xs.reduce((a, b) => a + b, 0) / xs.length);
const pct = (xs: number[], p: number) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor(xs.length * p))] ?? 0;

async function stream(text: string, mode: Mode): Promise<Run> {
  const host = document.createElement("div");
  document.body.append(host);
  const root = createRoot(host);
  let source = "";
  const run: Run = { pieces: [], drawings: [], longTasks: [], wallMs: 0 };
  const draw = () => {
    const t0 = performance.now();
    flushSync(() => root.render(mode === "full parse" ? <FullParseView source={source} /> : <MarkdownView source={source} streaming />));
    run.drawings.push(performance.now() - t0);
  };
  const frames = new FrameCoalescer(draw);
  const observer = new PerformanceObserver((list) => {
    for (const entry of list.getEntries()) run.longTasks.push(entry.duration);
  });
  observer.observe({ type: "longtask" });
  const started = performance.now();
  await new Promise<void>((done) => {
    let end = 0;
    const piece = () => {
      const t0 = performance.now();
      end = Math.min(end + PIECE, text.length);
      source = text.slice(0, end);
      if (mode === "incremental, per frame") frames.schedule();
      else draw();
      run.pieces.push(performance.now() - t0);
      if (end < text.length) {
        setTimeout(piece, 0);
        return;
      }
      frames.flush();
      done();
    };
    setTimeout(piece, 0);
  });
  run.wallMs = performance.now() - started;
  // Let the last long tasks be reported.
  await new Promise((resolve) => setTimeout(resolve, 100));
  observer.disconnect();
  root.unmount();
  host.remove();
  return run;
}

it("streams a long answer piece by piece: full parse, incremental, incremental drawn per frame", async () => {
  const text = longAnswer(LENGTH);
  const runs = new Map<Mode, Run>();
  // Warm-up (parser, React and KaTeX compiled), not counted.
  await stream(text.slice(0, 3000), "incremental");
  await stream(text.slice(0, 3000), "full parse");
  for (const mode of ["incremental, per frame", "incremental", "full parse"] as const) runs.set(mode, await stream(text, mode));
  const fulls: number[] = [];
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    render(<MarkdownView source={text} />);
    fulls.push(performance.now() - t0);
    cleanup();
  }
  const full = Math.min(...fulls);
  for (const [mode, run] of runs) {
    // A piece's task: the parse and drawing where it draws at once, the scheduling where it waits for a frame.
    const work = run.pieces;
    const firstTenth = work.slice(0, Math.floor(work.length * 0.1));
    const lastTenth = work.slice(Math.floor(work.length * 0.9));
    const longest = Math.max(...run.pieces, ...run.drawings);
    console.log(
      `[markdown-bench] ${mode}: ${text.length} chars in ${run.pieces.length} pieces; per piece mean ${mean(work).toFixed(2)} ms ` +
        `(first tenth ${mean(firstTenth).toFixed(2)} ms, last tenth ${mean(lastTenth).toFixed(2)} ms), p95 ${pct(work, 0.95).toFixed(2)} ms, max ${Math.max(...work).toFixed(2)} ms; ` +
        `${run.drawings.length} drawings, mean ${mean(run.drawings).toFixed(2)} ms, max ${Math.max(...run.drawings).toFixed(2)} ms; ` +
        `longest handler ${longest.toFixed(1)} ms, long tasks ${run.longTasks.length} (longest ${Math.max(0, ...run.longTasks).toFixed(1)} ms); ` +
        `wall ${(run.wallMs / 1000).toFixed(2)} s`,
    );
  }
  console.log(`[markdown-bench] one full drawing of the whole text ${full.toFixed(1)} ms`);
  expect(runs.get("incremental")?.pieces.length).toBe(Math.ceil(text.length / PIECE));
});
