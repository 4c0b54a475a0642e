// @ts-check
// The input schemas of a chat turn's tools converted for its first request: a new
// turn's tool set (built as every turn builds it, then its definitions made)
// against the bare reference in the same run: the same build, and the definitions
// of a set already converted once (the conversion is then only its cache).
// The two alternate, `runs` times each; the medians and their difference print.
//
//   node engine/bench/tool_schema_bench.mjs [runs]
//
// The entry is bundled with vite first, so it runs as the page runs it.
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { bundleForNode } from "../../bench/bundle_for_node.mjs";
import { median } from "../../bench/timing.mjs";

const RUNS = Number(process.argv[2] || 200);
const here = dirname(fileURLToPath(import.meta.url));
const out = mkdtempSync(join(tmpdir(), "kelvro-schema-bench-"));
try {
  const m = await bundleForNode(join(here, "tool_schema_bench_entry.ts"), out);
  const warm = m.turnTools();
  m.definitionsOf(warm);
  const fresh = [];
  const again = [];
  for (let i = 0; i < RUNS; i++) {
    let t0 = performance.now();
    m.definitionsOf(m.turnTools());
    fresh.push(performance.now() - t0);
    t0 = performance.now();
    m.turnTools();
    m.definitionsOf(warm);
    again.push(performance.now() - t0);
  }
  const tools = warm.length;
  const f = median(fresh);
  const a = median(again);
  console.log(`${tools} tools, ${RUNS} turns each`);
  console.log(`a new turn's tool set built and its definitions made: median ${f.toFixed(3)} ms`);
  console.log(`bare reference, the same build and the definitions of a converted set: median ${a.toFixed(3)} ms`);
  console.log(`conversion left per turn: ${(f - a).toFixed(3)} ms`);
} finally {
  rmSync(out, { recursive: true, force: true });
}
