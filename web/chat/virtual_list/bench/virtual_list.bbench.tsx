// The message list against the same items drawn without virtualisation, one run:
// 5,000 items of mixed heights, scrolled from top to bottom in 200 steps while the
// list measures what it draws. Prints frame times and DOM node counts, and ratios.
//
//   cd web && npm run bench:browser
import { cleanup, render } from "@testing-library/react";
import { useState } from "react";
import { expect, it } from "vitest";
import { VirtualList } from "../virtual_list";

const ITEMS = 5_000;
const STEPS = 200;
const VIEWPORT = 800;

interface Row {
  key: string;
  height: number;
  text: string;
}

/** Heights from 40 to 600 px, fixed by a seed. */
function rows(): Row[] {
  let seed = 42;
  const next = () => ((seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648);
  return Array.from({ length: ITEMS }, (_, i) => {
    const height = Math.round(40 + next() ** 2 * 560);
    return { key: `r-${i}`, height, text: `第 ${i} 条消息 ` + "内容".repeat(Math.round(height / 8)) };
  });
}

const drawRow = (row: Row) => (
  <div style={{ minHeight: row.height, padding: 8, borderBottom: "1px solid #ddd", fontSize: 14, lineHeight: "20px" }}>
    <strong>{row.key}</strong> <span>{row.text}</span>
  </div>
);

function Virtual({ items }: { items: Row[] }) {
  const [el, setEl] = useState<HTMLDivElement | null>(null);
  return (
    <div ref={setEl} data-testid="scroll" style={{ height: VIEWPORT, width: 900, overflowY: "auto" }}>
      <VirtualList
        items={items}
        itemKey={(row) => row.key}
        itemMinSize={40}
        itemEstimatedSize={140}
        paddingTop={16}
        paddingBottom={16}
        scrollEl={el}
        renderItem={drawRow}
      />
    </div>
  );
}

function Plain({ items }: { items: Row[] }) {
  return (
    <div data-testid="scroll" style={{ height: VIEWPORT, width: 900, overflowY: "auto" }}>
      <div style={{ paddingTop: 16, paddingBottom: 16 }}>
        {items.map((row) => (
          <div key={row.key}>{drawRow(row)}</div>
        ))}
      </div>
    </div>
  );
}

const frame = () => new Promise<number>((resolve) => requestAnimationFrame(resolve));
/** The next task: called from a frame's animation callbacks, it runs once that frame is rendered (layout, size observers, paint). */
const nextTask = () =>
  new Promise<void>((resolve) => {
    const channel = new MessageChannel();
    channel.port1.onmessage = () => resolve();
    channel.port2.postMessage(null);
  });
const afterFrame = async () => {
  await frame();
  await nextTask();
};

function stats(values: number[]) {
  const sorted = [...values].sort((a, b) => a - b);
  const at = (q: number) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))]!;
  return { median: at(0.5), p95: at(0.95), max: sorted.at(-1)!, mean: values.reduce((a, b) => a + b, 0) / values.length };
}

async function pass(kind: "virtual" | "plain", items: Row[]) {
  const mountStart = performance.now();
  const view = render(kind === "virtual" ? <Virtual items={items} /> : <Plain items={items} />);
  await afterFrame();
  const mountMs = performance.now() - mountStart;
  const scroll = view.getByTestId("scroll");
  const frameMs: number[] = [];
  const nodes: number[] = [];
  for (let step = 0; step < STEPS; step++) {
    // Each step's work starts in a frame's animation callbacks and ends when that frame is rendered.
    await frame();
    const start = performance.now();
    // The range grows while items are measured: aim at the share of the current one.
    scroll.scrollTop = ((scroll.scrollHeight - scroll.clientHeight) * step) / (STEPS - 1);
    scroll.dispatchEvent(new Event("scroll"));
    void scroll.scrollHeight; // lay out now
    await nextTask();
    frameMs.push(performance.now() - start);
    nodes.push(scroll.getElementsByTagName("*").length);
  }
  // At the end of the content, after the last measurements.
  for (let i = 0; i < 5; i++) {
    scroll.scrollTop = scroll.scrollHeight;
    await afterFrame();
  }
  const atEnd = scroll.scrollTop + scroll.clientHeight >= scroll.scrollHeight - 1;
  cleanup();
  return { mountMs, frame: stats(frameMs), nodes: stats(nodes), atEnd };
}

it("virtual list against the plain list", async () => {
  const items = rows();
  // One pass each to warm up, then the measured passes, alternating.
  await pass("virtual", items);
  await pass("plain", items);
  const virtual = await pass("virtual", items);
  const plain = await pass("plain", items);
  const r = (a: number, b: number) => (a / b).toFixed(3);
  const f = (x: number) => x.toFixed(1);
  console.log(
    [
      `items ${ITEMS}, steps ${STEPS}, viewport ${VIEWPORT} px`,
      `| measure | virtual | plain | ratio virtual/plain |`,
      `|---|---|---|---|`,
      `| mount to first frame (ms) | ${f(virtual.mountMs)} | ${f(plain.mountMs)} | ${r(virtual.mountMs, plain.mountMs)} |`,
      `| scroll step work, median (ms) | ${f(virtual.frame.median)} | ${f(plain.frame.median)} | ${r(virtual.frame.median, plain.frame.median)} |`,
      `| scroll step work, p95 (ms) | ${f(virtual.frame.p95)} | ${f(plain.frame.p95)} | ${r(virtual.frame.p95, plain.frame.p95)} |`,
      `| scroll step work, max (ms) | ${f(virtual.frame.max)} | ${f(plain.frame.max)} | ${r(virtual.frame.max, plain.frame.max)} |`,
      `| DOM nodes in the scroll container, mean | ${f(virtual.nodes.mean)} | ${f(plain.nodes.mean)} | ${r(virtual.nodes.mean, plain.nodes.mean)} |`,
      `| DOM nodes, max | ${virtual.nodes.max} | ${plain.nodes.max} | ${r(virtual.nodes.max, plain.nodes.max)} |`,
    ].join("\n"),
  );
  expect(virtual.atEnd && plain.atEnd).toBe(true);
});
