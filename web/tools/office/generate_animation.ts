// `generate_animation`: a concept turned into a self-contained HTML animation in
// two model calls — a writer that plans a timed script as JSON, then a director
// that writes the HTML from it.
import { z } from "zod";
import type { ChatMessage } from "../../engine/messages";
import type { AiProvider } from "../../engine/stream_types";
import type { Tool, ToolContext, ToolEvent } from "../../engine/tool";
import { errorMessage } from "../../shell/api/errors";
import type { WorkdirLocator } from "../../engine/workdir";
import { writeIntoWorkdir } from "../../engine/workdir_files";
import { registerOutput, type OutputItemStore } from "../web/outputs";
import { animationFileName } from "./a1";

/** The fixed model of both stages. */
export const ANIMATION_MODEL = "deepseek-v4-flash";
export const STYLES = ["minimal", "cinematic", "kid_friendly", "educational"] as const;
export type AnimationStyle = (typeof STYLES)[number];
const DEFAULT_DURATION = 35;

export interface Scene {
  index: number;
  title: string;
  narration: string;
  narrationEn?: string;
  visualHint: string;
  durationSec: number;
}

export interface AnimationScript {
  topic: string;
  totalDurationSec: number;
  style?: AnimationStyle;
  bilingual: boolean;
  scenes: Scene[];
}

const DESCRIPTION = [
  'Generates a 30-60 s "concept visualization" animation as one self-contained HTML file for full-screen playback in a browser. Use it when the user asks to animate or visualize a concept.',
  "",
  "- topic: best within 30 characters, e.g. bubble sort, Pythagorean theorem, light refraction, molecular vibration, a revolution's timeline.",
  "- style:",
  '  - "minimal" (default): solid blocks and geometry — algorithms, maths;',
  '  - "cinematic": dark background and light effects — physics, chemistry, abstract concepts;',
  '  - "kid_friendly": warm palette and rounded shapes — elementary level;',
  '  - "educational": whiteboard / handwriting feel — formula derivations.',
  "- durationSec: default 35, recommended 15 to 90.",
  "- bilingual: true gives a two-line Chinese + English caption.",
  "- Internally a two-stage pipeline (writer → director) that takes 30-60 s and reports progress; one call gives the whole animation.",
  "",
  "## When NOT to use",
  "- The topic is vague: ask the user what exactly to show first.",
  "- For more than 120 s of animation.",
  "- Repeatedly on the same topic.",
  "- For documents or slide decks (use generate_pptx).",
].join("\n");

const inputSchema = z.strictObject({
  topic: z.string().describe("要可视化的概念词(必填)"),
  style: z.enum(STYLES).optional().describe("动画风格;不传默认 minimal"),
  durationSec: z.number().int().min(10).max(120).optional().describe("期望总时长(秒),默认 35"),
  bilingual: z.boolean().optional().describe("是否双语 caption;默认 false"),
});

const STYLE_HINTS: Record<AnimationStyle, string> = {
  minimal: "克制的单色块与几何图形,留白充足",
  cinematic: "深色背景,光晕与光效,节奏有电影感",
  kid_friendly: "暖色调,圆润的形状,活泼可爱",
  educational: "白板 / 手写感,像老师在黑板上推导",
};

export function writerSystemPrompt(style: AnimationStyle, bilingual: boolean): string {
  return [
    "你是一个概念可视化动画编剧。",
    "你的任务:把用户给出的概念转成一份 JSON「动画剧本」,之后会有另一个模型按这份剧本把它渲染成 HTML 动画。",
    "",
    "## 输出格式(严格 JSON,无任何附加文字 / 代码围栏)",
    "{",
    '  "topic": "冒泡排序",',
    '  "totalDurationSec": 35,',
    '  "scenes": [',
    "    {",
    '      "title": "起手对比",',
    '      "narration": "这里有五个乱序的数字,我们要把它们从小到大排好。",',
    '      "visualHint": "五个彩色方块横排一行,分别标着 5 / 3 / 8 / 1 / 9,颜色从蓝到紫渐变,依次淡入",',
    '      "durationSec": 5',
    "    }",
    "  ]",
    "}",
    "",
    "## 编剧规则",
    "1. **场景数 = 总时长 ÷ 5**(一般 5-12 个场景),每场 3-8 秒。",
    "2. 每一屏只讲一个核心信息。",
    "3. narration 用口语化中文,≤30 字 / 句。",
    "4. visualHint 描述画面上看到什么(位置、颜色、运动、形状),不要指定实现技术。",
    "5. 第一个场景永远是钩子:用一个问题或反差抓住注意力。",
    "6. 最后一个场景永远是总结:一句话带走核心结论。",
    bilingual ? "7. 为每个场景同时给出 narrationEn(简洁英文版)。" : "7. 只需中文 narration,不必给 narrationEn。",
    `8. 风格偏好「${style}」:visualHint 的配色与造型要符合它(${STYLE_HINTS[style]})。`,
    "",
    "## 严格输出要求",
    "- 只输出 JSON 对象本身,前后不要任何文字。",
    "- visualHint 里不要出现 ASCII 双引号,需要引用时用「」或“”。",
    "- 所有数字字段都用整数。",
  ].join("\n");
}

export function writerUserMessage(topic: string, duration: number, style: AnimationStyle, bilingual: boolean): string {
  return [
    "请为以下主题生成动画剧本:",
    "",
    `主题:${topic}`,
    `期望总时长:约 ${duration} 秒(你可微调)`,
    `风格:${style}`,
    `双语:${bilingual ? "是" : "否"}`,
  ].join("\n");
}

export const DIRECTOR_SYSTEM_PROMPT = [
  "你是一个 HTML/CSS/JS 动画导演。",
  "你的任务:按给你的动画剧本,写出一个完整、自包含、可直接播放的 HTML 动画文件。",
  "",
  "## 输出格式",
  "只输出 HTML 源码,从 <!DOCTYPE html> 开始到 </html> 结束;不要 Markdown 代码围栏,不要任何解释(输出会被原样写进 .html 文件)。",
  "",
  "## 技术约束",
  "1. 完全自包含:不引用外部 CDN、字体或图片,所有样式和脚本都内联。",
  "2. 播放方式任选其一:CSS keyframes 配合 animation-delay;按时间切换 class;requestAnimationFrame 时间轴。",
  "3. 图形用 SVG 路径动画、div 几何或 2D canvas,不用 3D 库或 WebGL。",
  "4. 底部固定一个 .caption 元素显示当前场景的旁白,每个场景淡入淡出。",
  '5. 字体用系统字体:system-ui, -apple-system, "Microsoft YaHei", "PingFang SC",不要导入 web 字体。',
  "6. 配色按剧本风格,克制(主色不超过 3 个),对比度高。",
  "",
  "## 屏幕规范",
  "- 画面 100vw × 100vh,元素位置用 vw / vh。",
  "- caption 在 bottom: 8vh,字号 max(14px, 1.4vw)。",
  "- 如有标题,放在 top: 5vh。",
  "",
  "## 时序对齐",
  "- 场景按各自时长首尾相接,例如场景 1 为 5 秒 → 0-5s,场景 2 为 6 秒 → 5-11s。",
  "- 最后一个场景结束后动画停住,不要循环。",
  "",
  "## 双语 caption(仅当剧本指定双语)",
  '- caption 元素内放两行:一个 class="zh" 的子元素和一个 class="en" 的子元素。',
  "",
  "## 关键禁忌",
  "- 不要 emoji,不要外部资源,不要 alert 或打开新窗口。",
  "- 不要无限循环。",
  "- 不要出现未转义的可疑字符。",
  '- 不要 "loading..." 或 "请稍后..." 之类的占位文字。',
].join("\n");

export function directorUserMessage(script: AnimationScript): string {
  const lines = [
    "# 动画剧本",
    `主题:${script.topic}`,
    `总时长:${script.totalDurationSec} 秒`,
    ...(script.style ? [`风格:${script.style}`] : []),
    `双语 caption:${script.bilingual ? "是(中英双行)" : "否(仅中文)"}`,
    `场景数:${script.scenes.length}`,
    "",
  ];
  let start = 0;
  script.scenes.forEach((scene, i) => {
    const end = start + scene.durationSec;
    lines.push(`## 场景 ${i + 1}(${start}s → ${end}s · ${scene.durationSec}s):${scene.title}`);
    lines.push(`  · 旁白:${scene.narration}`);
    if (script.bilingual && scene.narrationEn) lines.push(`  · Narration (EN):${scene.narrationEn}`);
    lines.push(`  · 视觉提示:${scene.visualHint}`);
    lines.push("");
    start = end;
  });
  return lines.join("\n");
}

/** The slice from the first "{" to its matching "}", counting braces outside JSON strings; null without one. */
function firstObjectSlice(text: string): string | null {
  const start = text.indexOf("{");
  if (start < 0) return null;
  let depth = 0;
  let inString = false;
  for (let i = start; i < text.length; i++) {
    const ch = text[i];
    if (inString) {
      if (ch === "\\") i++;
      else if (ch === '"') inString = false;
      continue;
    }
    if (ch === '"') inString = true;
    else if (ch === "{") depth++;
    else if (ch === "}" && --depth === 0) return text.slice(start, i + 1);
  }
  return null;
}

function isRecord(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

const trimmedText = (value: unknown): string => (typeof value === "string" ? value.trim() : "");

/** The writer's answer as a script; throws the reason it is not one. */
export function parseScript(
  answer: string,
  requested: { topic: string; style?: AnimationStyle; bilingual: boolean },
): AnimationScript {
  let text = answer.trim();
  const fence = /```(?:json)?[^\S\n]*\n?([\s\S]*?)```/i.exec(text);
  if (fence) text = fence[1]!;
  const slice = firstObjectSlice(text);
  let parsed: unknown = null;
  if (slice !== null) {
    try {
      parsed = JSON.parse(slice);
    } catch {
      parsed = null;
    }
  }
  if (!isRecord(parsed)) throw new Error("剧本响应中未找到合法 JSON 对象");
  if (!Array.isArray(parsed.scenes) || parsed.scenes.length === 0) throw new Error("剧本无 scenes 列表");
  const scenes: Scene[] = [];
  parsed.scenes.forEach((raw: unknown, index: number) => {
    if (!isRecord(raw)) return;
    const duration = typeof raw.durationSec === "number" && Number.isFinite(raw.durationSec) ? Math.floor(raw.durationSec) : 4;
    const narrationEn = trimmedText(raw.narrationEn);
    scenes.push({
      index,
      title: trimmedText(raw.title) || `场景 ${index + 1}`,
      narration: trimmedText(raw.narration),
      ...(narrationEn !== "" ? { narrationEn } : {}),
      visualHint: trimmedText(raw.visualHint),
      durationSec: Math.min(15, Math.max(2, duration)),
    });
  });
  if (scenes.length === 0) throw new Error("剧本场景全部解析失败");
  const sum = scenes.reduce((total, s) => total + s.durationSec, 0);
  const given =
    typeof parsed.totalDurationSec === "number" && Number.isFinite(parsed.totalDurationSec) ? Math.floor(parsed.totalDurationSec) : sum;
  return {
    topic: trimmedText(parsed.topic) || requested.topic,
    totalDurationSec: given > 0 ? given : sum,
    ...(requested.style ? { style: requested.style } : {}),
    bilingual: requested.bilingual,
    scenes,
  };
}

/** The director's answer as HTML: one fenced block is unwrapped; text without "<html" or "<body" is refused. */
export function directorHtml(answer: string): string {
  let html = answer.trim();
  const fence = /^```(?:html)?[^\S\n]*\n([\s\S]*?)\n?```$/i.exec(html);
  if (fence) html = fence[1]!.trim();
  const lower = html.toLowerCase();
  if (!lower.includes("<html") && !lower.includes("<body")) throw new Error("动画 HTML 生成失败:导演输出不像合法 HTML。");
  return html;
}

export interface GenerateAnimationOptions {
  provider: AiProvider;
  locator: WorkdirLocator;
  store: OutputItemStore;
  now?: () => number;
}

async function stage(
  provider: AiProvider,
  request: { id: string; system: string; user: string; temperature: number },
  signal: AbortSignal,
): Promise<string> {
  const message: ChatMessage = { id: request.id, role: "user", content: request.user };
  let text = "";
  for await (const chunk of provider.stream(
    {
      modelId: ANIMATION_MODEL,
      messages: [message],
      systemPrompt: request.system,
      temperature: request.temperature,
      reasoning: { enabled: false, effort: "off", showTrace: true },
    },
    { signal },
  )) {
    if (chunk.kind === "text") text += chunk.text;
    else if (chunk.kind === "error") throw new Error(`${chunk.code}: ${chunk.message}`);
  }
  if (text.trim() === "") throw new Error("LLM 返回空结果");
  return text;
}

const fail = (content: string): ToolEvent => ({ type: "final", content, isError: true });

export function createGenerateAnimationTool(options: GenerateAnimationOptions): Tool {
  const now = options.now ?? Date.now;
  return {
    name: "generate_animation",
    description: DESCRIPTION,
    inputSchema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 1000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions(input) {
      const topic = typeof input.topic === "string" ? input.topic.trim() : "";
      return Promise.resolve(topic === "" ? { allowed: false, denyReason: "topic 不能为空" } : { allowed: true });
    },
    async *call(input, ctx: ToolContext): AsyncGenerator<ToolEvent> {
      const topic = typeof input.topic === "string" ? input.topic : "";
      const requestedStyle = STYLES.includes(input.style as AnimationStyle) ? (input.style as AnimationStyle) : undefined;
      const style = requestedStyle ?? "minimal";
      const duration = typeof input.durationSec === "number" && Number.isFinite(input.durationSec) ? Math.floor(input.durationSec) : DEFAULT_DURATION;
      const bilingual = input.bilingual === true;

      yield { type: "progress", data: { phase: "writing_script", topic } };
      let script: AnimationScript;
      try {
        const answer = await stage(
          options.provider,
          {
            id: `anim_plan_${now()}`,
            system: writerSystemPrompt(style, bilingual),
            user: writerUserMessage(topic, duration, style, bilingual),
            temperature: 0.4,
          },
          ctx.signal,
        );
        script = parseScript(answer, { topic, ...(requestedStyle ? { style: requestedStyle } : {}), bilingual });
      } catch (err) {
        yield fail(`剧本生成失败:${errorMessage(err)}。请简化主题或重试。`);
        return;
      }

      yield { type: "progress", data: { phase: "directing_html", sceneCount: script.scenes.length, totalDurationSec: script.totalDurationSec } };
      let html: string;
      try {
        const answer = await stage(
          options.provider,
          { id: `anim_exec_${now()}`, system: DIRECTOR_SYSTEM_PROMPT, user: directorUserMessage(script), temperature: 0.5 },
          ctx.signal,
        );
        html = directorHtml(answer);
      } catch (err) {
        const message = errorMessage(err);
        yield fail(message.startsWith("动画 HTML 生成失败:") ? message : `动画 HTML 生成失败:${message}。剧本已生成但渲染失败。`);
        return;
      }

      // Write and registration errors reach the model as the pipeline's tool-exception result.
      const fileName = animationFileName(topic);
      const bytes = new TextEncoder().encode(html);
      const absPath = await writeIntoWorkdir(ctx.files, fileName, bytes);
      await registerOutput(options.store, ctx, { name: fileName, mimeType: "text/html", sizeBytes: bytes.length, absPath });
      const kib = Math.round(bytes.length / 1024);
      yield {
        type: "final",
        content: `已生成动画「${topic}」(${script.scenes.length} 个场景 · ${script.totalDurationSec} 秒 · ${kib}KB)。\n路径:${fileName}`,
        isError: false,
      };
    },
  };
}
