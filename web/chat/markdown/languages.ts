// Code languages: fence tags and file names to the highlighter's languages, and highlighting
// that falls back to escaped text.
import { Prism } from "./prism_languages";

export const PLAINTEXT = "plaintext";

/** Fence tags that name a language by another name. */
const FENCE_ALIASES: Readonly<Record<string, string>> = {
  ts: "typescript",
  js: "javascript",
  py: "python",
  rs: "rust",
  rb: "ruby",
  cs: "csharp",
  "c#": "csharp",
  "c++": "cpp",
  sh: "bash",
  shell: "bash",
  zsh: "bash",
  yml: "yaml",
  htm: "markup",
  html: "markup",
  xml: "markup",
  svg: "markup",
  dockerfile: "docker",
  proto: "protobuf",
  md: "markdown",
};

/** File extensions (lower case, without the dot) to languages. */
const EXTENSIONS: Readonly<Record<string, string>> = {
  ts: "typescript",
  tsx: "tsx",
  js: "javascript",
  jsx: "jsx",
  mjs: "javascript",
  cjs: "javascript",
  py: "python",
  go: "go",
  rs: "rust",
  java: "java",
  c: "c",
  h: "c",
  cpp: "cpp",
  cc: "cpp",
  cxx: "cpp",
  hpp: "cpp",
  cs: "csharp",
  php: "php",
  rb: "ruby",
  swift: "swift",
  kt: "kotlin",
  kts: "kotlin",
  scala: "scala",
  dart: "dart",
  sql: "sql",
  yaml: "yaml",
  yml: "yaml",
  toml: "toml",
  json: "json",
  sh: "bash",
  bash: "bash",
  zsh: "bash",
  md: "markdown",
  mdx: "markdown",
  css: "css",
  html: "markup",
  htm: "markup",
  xml: "markup",
  svg: "markup",
  proto: "protobuf",
  graphql: "graphql",
  gql: "graphql",
  ini: "ini",
  lua: "lua",
  diff: "diff",
  patch: "diff",
  makefile: "makefile",
  dockerfile: "docker",
};

/** The language set, with the highlighter's own aliases of those languages. */
const LANGUAGE_SET: ReadonlySet<string> = new Set(
  (
    "markup html xml svg mathml ssml atom rss css clike regex javascript js typescript ts jsx tsx " +
    "python py go rust java c cpp csharp cs dotnet php ruby rb swift kotlin kt kts scala dart sql " +
    "yaml yml toml json webmanifest bash sh shell markdown md ini lua diff makefile docker " +
    "dockerfile protobuf graphql markup-templating"
  ).split(" "),
);

function knownLanguage(name: string): boolean {
  return LANGUAGE_SET.has(name) && Object.hasOwn(Prism.languages, name) && typeof Prism.languages[name] === "object";
}

function inSet(name: string | undefined): string {
  return name !== undefined && knownLanguage(name) ? name : PLAINTEXT;
}

/** The language of a code fence's tag. */
export function languageForFence(tag: string | null | undefined): string {
  const name = (tag ?? "").trim().toLowerCase();
  if (name === "" || name === PLAINTEXT || name === "text" || name === "txt") return PLAINTEXT;
  return inSet(Object.hasOwn(FENCE_ALIASES, name) ? FENCE_ALIASES[name] : name);
}

/** The language of a file, from its name. */
export function languageForFileName(path: string): string {
  const name = path.split(/[/\\]/).pop() ?? "";
  const lower = name.toLowerCase();
  if (lower === "dockerfile") return inSet("docker");
  if (lower === "makefile") return inSet("makefile");
  const dot = lower.lastIndexOf(".");
  if (dot <= 0 || dot === lower.length - 1) return PLAINTEXT;
  const ext = lower.slice(dot + 1);
  return inSet(Object.hasOwn(EXTENSIONS, ext) ? EXTENSIONS[ext] : undefined);
}

const ESCAPES: Readonly<Record<string, string>> = {
  "&": "&amp;",
  "<": "&lt;",
  ">": "&gt;",
  '"': "&quot;",
  "'": "&#039;",
};

/** The text with &, <, >, " and ' as entities ("&#039;" for the apostrophe). */
export function escapeCode(code: string): string {
  return code.replace(/[&<>"']/g, (ch) => ESCAPES[ch] ?? ch);
}

/** HTML of the code: the highlighter's markup for a known language, else the escaped code. */
export function highlightCode(code: string, language: string): string {
  const grammar = language === PLAINTEXT || !knownLanguage(language) ? undefined : Prism.languages[language];
  if (!grammar) return escapeCode(code);
  try {
    return Prism.highlight(code, grammar, language);
  } catch {
    return escapeCode(code);
  }
}
