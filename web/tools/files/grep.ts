// `grep_files`: searches the contents of the working folder's files with the
// webview's regular expressions and ripgrep-style options. Files are read through
// the host's file service; reads overlap, results keep walk order.
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import { decodeText, splitLines } from "./codec";
import { final, inWorkdir, mapOrdered, resolveFolder, trimmedArg, type FileToolBase } from "./common";
import { statOrNull } from "./file_service";
import { compileGlob } from "./glob";
import { hasSegment, walkWorkdirFiles } from "./walk";

/** The file types of `type`, as globs. */
export const GrepTypeTable: Readonly<Record<string, string>> = {
  js: "**/*.{js,mjs,cjs,jsx}",
  jsx: "**/*.jsx",
  ts: "**/*.{ts,tsx}",
  tsx: "**/*.tsx",
  py: "**/*.py",
  python: "**/*.py",
  go: "**/*.go",
  rust: "**/*.rs",
  rs: "**/*.rs",
  java: "**/*.java",
  c: "**/*.{c,h}",
  cpp: "**/*.{cpp,cc,cxx,hpp,hxx,h}",
  cs: "**/*.cs",
  csharp: "**/*.cs",
  php: "**/*.php",
  ruby: "**/*.{rb,erb}",
  rb: "**/*.{rb,erb}",
  swift: "**/*.swift",
  kotlin: "**/*.{kt,kts}",
  kt: "**/*.{kt,kts}",
  scala: "**/*.scala",
  dart: "**/*.dart",
  sql: "**/*.sql",
  yaml: "**/*.{yaml,yml}",
  yml: "**/*.{yaml,yml}",
  toml: "**/*.toml",
  json: "**/*.json",
  md: "**/*.{md,mdx}",
  markdown: "**/*.{md,mdx}",
  shell: "**/*.{sh,bash,zsh}",
  sh: "**/*.{sh,bash,zsh}",
  bash: "**/*.{sh,bash}",
  html: "**/*.{html,htm}",
  css: "**/*.{css,scss,sass,less}",
  xml: "**/*.xml",
  proto: "**/*.proto",
  graphql: "**/*.{graphql,gql}",
  dockerfile: "**/{Dockerfile,*.dockerfile}",
  makefile: "**/{Makefile,*.mk}",
  vue: "**/*.vue",
  svelte: "**/*.svelte",
};

/** Files with one of these names among their path segments are passed over. */
export const GrepIgnoredNames: ReadonlySet<string> = new Set([
  ".yq",
  ".git",
  ".svn",
  ".hg",
  ".jj",
  ".bzr",
  "node_modules",
  "__pycache__",
  ".venv",
  "venv",
  ".next",
  ".nuxt",
  "dist",
  "build",
  "target",
  ".turbo",
  ".cache",
]);

export const GREP_DEFAULT_HEAD_LIMIT = 250;
export const GREP_MAX_LINE_CHARS = 500;
const READ_WIDTH = 8;
const READ_CHUNK = 64;

const DESCRIPTION = `A powerful search tool with ripgrep-style options, JavaScript regular expressions, over the files of the conversation working directory.
- ALWAYS use grep_files for content search. NEVER run \`grep\` or \`rg\` through a shell command.
- Supports full regular-expression syntax (e.g. "log.*Error", "function\\s+\\w+").
- Filter files with \`glob\` (e.g. "*.js", "**/*.{ts,tsx}") or \`type\` (e.g. "js", "py", "rust").
- Output modes: "content" shows matching lines, "files_with_matches" shows only file paths (default), "count" shows match counts.
- Literal braces need escaping (use \`interface\\{\\}\` to find \`interface{}\` in Go code).
- Patterns match within single lines by default; use \`multiline: true\` for patterns that span lines.

## When NOT to use
- ❌ Finding files by name only: use \`find_files\`.
- ❌ Reading a file you already located: use \`read_file\`.
- ❌ Searching the library: use \`library_search\`.`;

const count = (description: string) => z.number().optional().describe(description);

const schema = z.strictObject({
  pattern: z.string().describe("The regular expression pattern to search for in file contents"),
  path: z
    .string()
    .optional()
    .describe("File or directory to search in (relative to conversation working dir). Defaults to working dir root."),
  glob: z
    .string()
    .optional()
    .describe('Glob pattern to filter files (e.g. "*.js", "*.{ts,tsx}"), matched against the path relative to the working dir.'),
  output_mode: z
    .enum(["content", "files_with_matches", "count"])
    .optional()
    .describe(
      'Output mode: "content" shows matching lines, "files_with_matches" shows file paths, "count" shows match counts. Defaults to "files_with_matches".',
    ),
  "-B": count('Number of lines to show before each match. Requires output_mode: "content".'),
  "-A": count('Number of lines to show after each match. Requires output_mode: "content".'),
  "-C": count("Alias for context."),
  context: count('Number of lines to show before and after each match. Requires output_mode: "content".'),
  "-n": z.boolean().optional().describe('Show line numbers in output. Requires output_mode: "content". Defaults to true.'),
  "-i": z.boolean().optional().describe("Case insensitive search."),
  type: z.string().optional().describe("File type to search (e.g. js, ts, py, rust, go, java). More efficient than glob for standard file types."),
  head_limit: count("Limit output to the first N lines or entries. Defaults to 250; 0 means unlimited."),
  offset: count("Skip the first N lines or entries before applying head_limit. Defaults to 0."),
  multiline: z
    .boolean()
    .optional()
    .describe("Enable multiline mode where . matches newlines and patterns can span lines. Defaults to false."),
});

type Mode = "content" | "files_with_matches" | "count";

/** A count option: a number ≥ 0 rounded down, else 0. */
function countOption(value: unknown): number {
  return typeof value === "number" && value >= 0 ? Math.floor(value) : 0;
}

function cut(line: string): string {
  return line.length > GREP_MAX_LINE_CHARS ? `${line.slice(0, GREP_MAX_LINE_CHARS)}...` : line;
}

/** Index of the line (from 0) holding each text position, by the starts of the lines. */
function lineOfIndex(starts: readonly number[], index: number): number {
  let lo = 0;
  let hi = starts.length - 1;
  while (lo < hi) {
    const mid = (lo + hi + 1) >> 1;
    if (starts[mid]! <= index) lo = mid;
    else hi = mid - 1;
  }
  return lo;
}

/** The line numbers (from 1) of the matches: each matching line once, or in multiline mode each match. */
function matchLines(text: string, lines: readonly string[], regex: RegExp, multiline: boolean): number[] {
  const out: number[] = [];
  if (!multiline) {
    lines.forEach((line, i) => {
      regex.lastIndex = 0;
      if (regex.test(line)) out.push(i + 1);
    });
    return out;
  }
  const starts = [0];
  for (let i = text.indexOf("\n"); i >= 0; i = text.indexOf("\n", i + 1)) starts.push(i + 1);
  regex.lastIndex = 0;
  for (let m = regex.exec(text); m !== null; m = regex.exec(text)) {
    out.push(lineOfIndex(starts, m.index) + 1);
    if (m[0] === "") regex.lastIndex += 1;
  }
  return out;
}

export function createGrepFilesTool(base: FileToolBase): Tool {
  return {
    name: "grep_files",
    description: DESCRIPTION,
    inputSchema: schema,
    isConcurrencySafe: true,
    isDestructive: false,
    maxResultChars: 20_000,
    requiresApproval: () => Promise.resolve(false),
    checkPermissions: (input) =>
      Promise.resolve(
        trimmedArg(input, "pattern") === "" ? { allowed: false, denyReason: "pattern 不能为空" } : { allowed: true },
      ),
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const pattern = trimmedArg(input, "pattern");
      const caseInsensitive = input["-i"] === true;
      const multiline = input.multiline === true;
      const numbers = input["-n"] !== false;
      const mode: Mode = (input.output_mode as Mode | undefined) ?? "files_with_matches";
      const c = input["-C"] !== undefined ? countOption(input["-C"]) : countOption(input.context);
      const before = c > 0 ? c : countOption(input["-B"]);
      const after = c > 0 ? c : countOption(input["-A"]);
      const headLimit = typeof input.head_limit === "number" && input.head_limit >= 0 ? input.head_limit : GREP_DEFAULT_HEAD_LIMIT;
      const offset = countOption(input.offset);

      let regex: RegExp;
      try {
        regex = new RegExp(pattern, `g${caseInsensitive ? "i" : ""}${multiline ? "s" : ""}`);
      } catch (err) {
        yield final(`pattern 不合法(regex 解析失败):${err instanceof Error ? err.message : String(err)}`, true);
        return;
      }

      let glob = trimmedArg(input, "glob");
      const type = trimmedArg(input, "type").toLowerCase();
      if (glob === "" && type !== "") {
        const typed = GrepTypeTable[type];
        if (!typed) {
          yield final(`type 未识别:${type}。改用 glob 参数,或选支持的 type(js/ts/py/rust/go/java/...)`, true);
          return;
        }
        glob = typed;
      }
      const filter = glob === "" ? null : compileGlob(glob);
      if (glob !== "" && !filter) {
        yield final(`glob 不合法:${glob}`, true);
        return;
      }

      const relative = trimmedArg(input, "path");
      const start = await resolveFolder(deps, relative);
      if (!start) {
        yield final(`path 无效或越界:${relative}`, true);
        return;
      }
      const info = await statOrNull(deps.files, start.absolute);
      if (!info) {
        yield final(`路径不存在:${relative}`, true);
        return;
      }

      const candidates: { absolute: string; relative: string }[] = [];
      const offer = (absolute: string, rel: string) => {
        if (hasSegment(rel, GrepIgnoredNames) || (filter && !filter.test(rel))) return;
        candidates.push({ absolute, relative: rel });
      };
      if (info.isFile) offer(start.absolute, start.relative);
      else await walkWorkdirFiles(deps.files, start, offer, ctx.signal);

      let scanned = 0;
      let skipped = 0;
      const matched: { relative: string; count: number }[] = [];
      const contentLines: string[] = [];
      let total = 0;
      const scanText = (file: string, text: string) => {
        const lines = splitLines(text);
        const hits = matchLines(text, lines, regex, multiline);
        if (hits.length === 0) return;
        total += hits.length;
        matched.push({ relative: file, count: hits.length });
        if (mode !== "content") return;
        for (const line of hits) {
          const first = Math.max(1, line - before);
          const last = Math.min(lines.length, line + after);
          for (let n = first; n <= last; n++) {
            const body = cut(lines[n - 1]!);
            contentLines.push(numbers ? `${file}:${n}:${body}` : `${file}:${body}`);
          }
          if (before > 0 || after > 0) contentLines.push("--");
        }
      };
      // Reads of one chunk overlap; the chunk is searched in walk order.
      for (let from = 0; from < candidates.length && !ctx.signal.aborted; from += READ_CHUNK) {
        const chunk = candidates.slice(from, from + READ_CHUNK);
        const contents = await mapOrdered(chunk, READ_WIDTH, (f) => deps.files.readFile(f.absolute).catch(() => null));
        for (let i = 0; i < chunk.length; i++) {
          const bytes = contents[i]!;
          if (bytes === null) {
            skipped += 1;
            continue;
          }
          scanned += 1;
          const text = decodeText(bytes);
          if (text === null) skipped += 1;
          else scanText(chunk[i]!.relative, text);
        }
      }

      const entries =
        mode === "content"
          ? contentLines
          : mode === "count"
            ? matched.map((m) => `${m.relative}:${m.count}`)
            : matched.map((m) => m.relative);
      const page = headLimit === 0 ? entries.slice(offset) : entries.slice(offset, offset + headLimit);
      const truncated = headLimit !== 0 && offset + headLimit < entries.length;

      const params = [
        `pattern=/${pattern}/`,
        caseInsensitive ? "i" : "",
        multiline ? "ml" : "",
        glob ? `glob=${glob}` : "",
        relative ? `path=${relative}` : "",
      ]
        .filter((p) => p !== "")
        .join(", ");
      const files = `${matched.length} ${matched.length === 1 ? "file" : "files"}`;
      const header =
        mode === "files_with_matches"
          ? `Found ${files} (${params})`
          : mode === "count"
            ? `Found ${total} total occurrences across ${files} (${params})`
            : `Found ${total} ${total === 1 ? "match" : "matches"} in ${files} (${params})`;
      const out = [header, ...page];
      if (truncated) out.push("", `(showing ${page.length} of ${entries.length} — use offset/head_limit to page)`);
      if (matched.length === 0) out.push("(no matches)");
      out.push("", `scanned ${scanned}, skipped ${skipped}`);
      yield final(out.join("\n"));
    },
  };
}
