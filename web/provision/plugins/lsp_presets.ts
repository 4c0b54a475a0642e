// The language servers the program knows without any plugin, by id. Besides the built-in
// plugin's servers, the language-server settings address these rows by id.

export interface LspPreset {
  id: string;
  displayName: string;
  program: string;
  args: readonly string[];
  workspaceMarkers: readonly string[];
  fileExtensions: readonly string[];
  installHint: string;
  /** Sent with the initialize request. */
  initializationOptions?: unknown;
}

export const LspPresets: readonly LspPreset[] = Object.freeze([
  {
    id: "typescript",
    displayName: "TypeScript / JavaScript",
    program: "typescript-language-server",
    args: ["--stdio"],
    workspaceMarkers: ["package.json", "tsconfig.json", "jsconfig.json"],
    fileExtensions: [".ts", ".tsx", ".js", ".jsx", ".mts", ".cts"],
    // The newest typescript has no tsserver.js any more: these two majors work together.
    installHint: "npm install -g typescript-language-server@5 typescript@5",
    // Without it the server answers from a syntax-only server until the project has loaded,
    // so the first hover, definition and references of a file come back incomplete.
    initializationOptions: { tsserver: { useSyntaxServer: "never" } },
  },
  {
    id: "python",
    displayName: "Python",
    program: "pyright-langserver",
    args: ["--stdio"],
    workspaceMarkers: ["pyproject.toml", "setup.py", "requirements.txt", "Pipfile"],
    fileExtensions: [".py", ".pyi"],
    installHint: "npm install -g pyright   # 或者 pip install pyright-langserver",
  },
  {
    id: "rust",
    displayName: "Rust",
    program: "rust-analyzer",
    args: [],
    workspaceMarkers: ["Cargo.toml", "Cargo.lock"],
    fileExtensions: [".rs"],
    installHint: "rustup component add rust-analyzer   # 或下载 https://github.com/rust-lang/rust-analyzer/releases",
  },
  {
    id: "go",
    displayName: "Go",
    program: "gopls",
    args: ["serve"],
    workspaceMarkers: ["go.mod", "go.sum"],
    fileExtensions: [".go"],
    installHint: "go install golang.org/x/tools/gopls@latest",
  },
]);

export function lspPresetById(id: string): LspPreset | undefined {
  return LspPresets.find((preset) => preset.id === id);
}
