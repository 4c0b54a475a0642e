// A 30,000-character answer (prose, tables, code, formulas) streamed in 3,000 pieces
// through the view, against one full drawing of the same text by a fresh view, one run.
// Prints the mean and slowest time per piece and the full drawing's time.
//
//   cd web && npm run bench:browser
import { cleanup, render } from "@testing-library/react";
import { expect, it } from "vitest";
import { MarkdownView } from "../markdown_view";

const LENGTH = 30_000;
const PIECES = 3_000;

function answer(): string {
  const parts: string[] = [];
  for (let i = 0; parts.join("\n\n").length < LENGTH; i++) {
    switch (i % 4) {
      case 0:
        parts.push(`### 第 ${i} 节\n\n这是一段说明文字,带 **粗体**、*斜体* 和 \`行内代码\`,以及公式 $a_${i}^2 + b = c$。`.repeat(2));
        break;
      case 1:
        parts.push(`| 名称 | 数量 | 说明 |\n|:--|--:|:-:|\n| 甲${i} | ${i} | 一 |\n| 乙 | ${i * 2} | 二 |\n| 丙 | ${i * 3} | 三 |`);
        break;
      case 2:
        parts.push("```ts\nexport function f" + i + "(x: number): number {\n  const y = x * 2; // 乘二\n  return y + " + i + ";\n}\n```");
        break;
      default:
        parts.push(`$$\n\\sum_{k=1}^{${i}} k = \\frac{${i}(${i}+1)}{2}\n$$\n\n- 要点一\n- 要点二 [^1]`);
    }
  }
  return parts.join("\n\n").slice(0, LENGTH);
}

it("streams a long answer piece by piece against one full drawing", () => {
  const text = answer();
  const size = Math.ceil(text.length / PIECES);
  const { rerender } = render(<MarkdownView source="" streaming />);
  const times: number[] = [];
  for (let end = size; end < text.length + size; end += size) {
    const t0 = performance.now();
    rerender(<MarkdownView source={text.slice(0, end)} streaming />);
    times.push(performance.now() - t0);
  }
  cleanup();
  const fulls: number[] = [];
  for (let i = 0; i < 3; i++) {
    const t0 = performance.now();
    render(<MarkdownView source={text} />);
    fulls.push(performance.now() - t0);
    cleanup();
  }
  const mean = times.reduce((a, b) => a + b, 0) / times.length;
  const sorted = [...times].sort((a, b) => a - b);
  const p95 = sorted[Math.floor(sorted.length * 0.95)] ?? 0;
  const full = Math.min(...fulls);
  console.log(
    `[markdown-bench] ${text.length} chars in ${times.length} pieces: mean ${mean.toFixed(2)} ms, p95 ${p95.toFixed(2)} ms, ` +
      `max ${Math.max(...times).toFixed(2)} ms per piece; one full drawing ${full.toFixed(1)} ms (ratio mean/full ${(mean / full).toFixed(3)})`,
  );
  expect(times.length).toBe(PIECES);
});
