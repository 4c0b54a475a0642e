// The long answer both streaming benchmarks use: headings, prose with inline formulas,
// tables, TypeScript blocks, display formulas and lists with a citation, cut at `length`.
export function longAnswer(length: number): string {
  const parts: string[] = [];
  for (let i = 0; parts.join("\n\n").length < length; i++) {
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
  return parts.join("\n\n").slice(0, length);
}

function diagram(k: number): string {
  let s = "```mermaid\nflowchart TD\n";
  for (let i = 0; i < 8; i++) s += `  N${k}_${i}[步骤 ${i}] --> N${k}_${i + 1}{判断 ${k}.${i}}\n`;
  return `${s}  N${k}_8 -->|是| N${k}_0\n\`\`\``;
}

/**
 * The long answer of the typing benchmarks (the real window's and the browser's): about
 * 30,000 characters of sections of prose with inline code, tables, TypeScript blocks and
 * lists, with a flowchart after every few sections, `diagrams` of them.
 */
export function diagramAnswer(length = 30_000, diagrams = 12): string {
  const parts: string[] = [];
  let drawn = 0;
  let total = 0;
  for (let i = 0; total < length || drawn < diagrams; i++) {
    let part: string;
    switch (i % 5) {
      case 0:
        part = `### 第 ${i} 节\n\n` + "这是一段说明文字，带 **粗体**、*斜体* 和 `行内代码`，讲清楚这一步要做什么以及为什么。".repeat(3);
        break;
      case 1:
        part = "| 名称 | 数量 | 说明 |\n|:--|--:|:-:|\n";
        for (let r = 0; r < 5; r++) part += `| 项目${i}-${r} | ${i * r} | 说明文字 |\n`;
        break;
      case 2:
        part = "```ts\nexport function f" + i + "(x: number): number {\n  const y = x * 2; // 乘二\n  return y + " + i + ";\n}\n```";
        break;
      case 3:
        part = "- 要点一：先读配置\n- 要点二：再写结果\n- 要点三：最后检查";
        break;
      default:
        part = drawn < diagrams ? diagram(drawn++) : "以上就是这一部分的内容。";
    }
    total += [...part].length + 2;
    parts.push(part);
  }
  return parts.join("\n\n");
}
