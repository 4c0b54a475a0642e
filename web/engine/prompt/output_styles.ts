// Output styles: named instruction blocks on the form of the model's answers.
// One built-in style ("default"); enabled plugins add theirs as
// "<plugin>:<style>". The registry keeps the user's choice in local storage and
// publishes a snapshot that is rebuilt after every change, so views can compare
// snapshots by identity.

export interface OutputStyle {
  /** Unique; "default" for the built-in, "<plugin>:<style>" for plugin styles. */
  name: string;
  /** One line shown in the settings. */
  description: string;
  /** The instruction text that becomes the system-prompt section. */
  body: string;
  /** "<builtin>" for the built-in style, else the plugin's name. */
  source: string;
}

export interface OutputStyleSnapshot {
  styles: readonly OutputStyle[];
  activeName: string;
}

export const BUILTIN_STYLE_SOURCE = "<builtin>";
export const DEFAULT_STYLE_NAME = "default";
export const OUTPUT_STYLE_STORAGE_KEY = "kelvro.outputStyle.active.v1";

const DEFAULT_STYLE_BODY = `## 输出格式

**篇幅**
- 默认简洁：简单问题 1-3 句回答；只有复杂任务才写长输出。
- 结构化内容（代码、表格、步骤列表）需要多长就写多长。
- 写作、报告、教程类任务按用户的要求调整："详细一点"就展开，"简短一点"就压缩。

**Markdown**
- 回答会按 Markdown 渲染，不要输出裸的 \`*\` 或 \`<br>\`。
- 不加空洞的标题，例如"## 核心要点"、"## 总结"。
- 函数名、文件名、路径、参数名用行内代码。
- 代码块只放代码或命令，围栏上标明语言。
- 引用文件位置用 \`path:line\` 的形式，方便用户跳转。

**Emoji**
- 不用 ✅、🎯、💡 之类的装饰，除非用户自己在用 emoji。
- 列表符号用 "-"。

**结构**
- 1-3 个并列项写在一句话里，用逗号或分号隔开。
- 4 项及以上用列表。
- 对比和多维度信息用 Markdown 表格。

**工具结果不照贴**
- read_file：摘要点，并带上行号。
- web_search / library_search：写要点并标引用 \`[^N]\`。
- \`bash\` 跑 Python 打印的大表格：只给开头和结尾几行，再加一句总结。`;

export const DEFAULT_OUTPUT_STYLE: OutputStyle = Object.freeze({
  name: DEFAULT_STYLE_NAME,
  description: "YQ 默认输出风格 — 信息密度高、不啰嗦。",
  body: DEFAULT_STYLE_BODY,
  source: BUILTIN_STYLE_SOURCE,
});

/** Where the registry keeps the active name; a missing key reads as none. */
export interface StyleNameStorage {
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
}

function browserStorage(): StyleNameStorage | undefined {
  try {
    return typeof localStorage === "undefined" ? undefined : localStorage;
  } catch {
    return undefined;
  }
}

export class OutputStyleRegistry {
  private readonly styles = new Map<string, OutputStyle>([[DEFAULT_STYLE_NAME, DEFAULT_OUTPUT_STYLE]]);
  private readonly listeners = new Set<() => void>();
  private snapshot: OutputStyleSnapshot;

  constructor(private readonly storage: () => StyleNameStorage | undefined = browserStorage) {
    this.snapshot = this.buildSnapshot();
  }

  listAll(): readonly OutputStyle[] {
    return this.snapshot.styles;
  }

  getSnapshot = (): OutputStyleSnapshot => this.snapshot;

  /** The style of the active name, or the built-in style when none of that name is registered. */
  getActive(): OutputStyle {
    return this.styles.get(this.snapshot.activeName) ?? DEFAULT_OUTPUT_STYLE;
  }

  subscribe = (listener: () => void): (() => void) => {
    this.listeners.add(listener);
    return () => {
      this.listeners.delete(listener);
    };
  };

  /** Makes a registered style active; an unknown name or the active one changes nothing. */
  setActiveByName(name: string): void {
    if (!this.styles.has(name) || this.snapshot.activeName === name) return;
    this.writeName(name);
    this.changed();
  }

  /**
   * Replaces every plugin style with the given ones. The built-in style cannot be
   * replaced; of two styles with one name the later wins. A stored name that is
   * no longer registered becomes "default".
   */
  replacePluginStyles(pluginStyles: readonly OutputStyle[]): void {
    for (const [name, style] of this.styles) {
      if (style.source !== BUILTIN_STYLE_SOURCE) this.styles.delete(name);
    }
    for (const style of pluginStyles) {
      if (style.name === DEFAULT_STYLE_NAME) continue;
      this.styles.set(style.name, style);
    }
    if (!this.styles.has(this.readName())) this.writeName(DEFAULT_STYLE_NAME);
    this.changed();
  }

  private readName(): string {
    try {
      return this.storage()?.getItem(OUTPUT_STYLE_STORAGE_KEY) || DEFAULT_STYLE_NAME;
    } catch {
      return DEFAULT_STYLE_NAME;
    }
  }

  private writeName(name: string): void {
    try {
      this.storage()?.setItem(OUTPUT_STYLE_STORAGE_KEY, name);
    } catch (err) {
      console.warn("[OutputStyleRegistry] 保存输出风格失败:", err);
    }
  }

  private buildSnapshot(): OutputStyleSnapshot {
    return Object.freeze({ styles: Object.freeze([...this.styles.values()]), activeName: this.readName() });
  }

  private changed(): void {
    this.snapshot = this.buildSnapshot();
    for (const listener of [...this.listeners]) {
      try {
        listener();
      } catch (err) {
        console.error("[OutputStyleRegistry] listener 抛错:", err);
      }
    }
  }
}

let registry: OutputStyleRegistry | null = null;

/** The one registry of the process, made on first use. */
export function getOutputStyleRegistry(): OutputStyleRegistry {
  registry ??= new OutputStyleRegistry();
  return registry;
}

/** Forgets the registry, as a fresh process would (tests). */
export function resetOutputStyleRegistryForTests(): void {
  registry = null;
}
