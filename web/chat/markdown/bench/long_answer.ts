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
