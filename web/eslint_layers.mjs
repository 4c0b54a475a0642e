// The layers of the front end, checked by `npm run lint`:
//
//   platform → shell → engine | office → feature folders → chat
//
// A folder imports only the layers before it: platform (the only code that talks to the
// host) nothing, shell the platform, the engine and the office formats (beside each other)
// platform and shell, a feature folder those and the feature folders before it in FEATURES,
// chat everything. So no import runs upward, and feature folders never import each other in
// a circle: a circle would need an import of a later feature folder. Imports, re-exports,
// `import()` and `import("…")` types all count: a lower layer reaches a higher one only
// through a registration, which the higher one fills when it loads (it may register an
// `import()` of its own, so that what it hands down still loads on demand).
// Test files may import the test helpers of test/ besides; the files at the top (the entry
// page, the tool configurations) may import anything. A new folder must be declared here,
// else its files are reported as belonging to no layer.
import boundaries from "eslint-plugin-boundaries";

/** The layers below the feature folders, lowest first, with what each may import. */
const BASE = [
  { type: "platform", allow: [] },
  { type: "shell", allow: ["platform"] },
  { type: "engine", allow: ["platform", "shell"] },
  { type: "office", allow: ["platform", "shell"] },
];

/**
 * The feature folders, in an order in which each may import the ones before it (and none
 * after it). A folder of a feature group (tools/, processes/, provision/) is a feature of
 * its own; the files directly in the group's folder are one more.
 */
export const FEATURES = [
  "tools/skills",
  "tools/background",
  "tools/web",
  "tools/files",
  "tools/planning",
  "tools/schedule",
  "tools/tasks",
  "tools/office",
  "tools/agents",
  "tools",
  "provision/plugins",
  "provision",
  "provision/marketplace",
  "provision/plugin_pages",
  "provision/admin",
  "sidecar",
  "library",
  "memory",
  "processes",
  "processes/safety",
  "processes/bash",
  "processes/git",
  "processes/lsp",
  "processes/mcp",
  "processes/notebook",
  "file_history",
];

const TEST_FILES = [
  "**/*.test.ts",
  "**/*.test.tsx",
  "**/*.btest.ts",
  "**/*.btest.tsx",
  "**/*.itest.ts",
  "**/*.itest.tsx",
  "**/fake_*.ts",
  "**/test_fixtures.ts",
  "**/*itest_harness.ts",
  "**/tests/**",
  "**/bench/**",
];

/** The element type of a feature folder ("tools/files" → "tools.files"). */
const featureType = (folder) => folder.replaceAll("/", ".");

function elements(features) {
  const folder = (type, pattern) => ({ type, pattern, partialMatch: false });
  return [
    ...BASE.map(({ type }) => folder(type, type)),
    folder("chat", "chat"),
    // Deeper folders first, so that tools/files is not taken for tools.
    ...[...features].sort((a, b) => b.split("/").length - a.split("/").length).map((f) => folder(featureType(f), f)),
    folder("test", "test"),
    folder("e2e", "e2e"),
    folder("bench", "bench"),
  ];
}

function policies(features) {
  const lower = BASE.map((b) => b.type);
  const allow = (from, to) => ({ from: { element: { type: from } }, allow: { to: { element: { types: { anyOf: to } } } } });
  const types = features.map(featureType);
  const anything = [{ to: { element: { isUnknown: false } } }, { to: { file: { categories: "top" } } }];
  return [
    ...BASE.filter((b) => b.allow.length > 0).map((b) => allow(b.type, b.allow)),
    ...types.map((t, i) => allow(t, [...lower, ...types.slice(0, i)])),
    allow("chat", [...lower, ...types]),
    // Tests stand outside the layers: nothing of the page imports them (below).
    { from: { file: { categories: "test" } }, allow: anything },
    { from: { element: { types: { anyOf: ["test", "e2e", "bench"] } } }, allow: anything },
    {
      from: { file: { categories: "page" } },
      disallow: [{ to: { file: { categories: "test" } } }, { to: { element: { types: { anyOf: ["test", "e2e", "bench"] } } } }],
      message: "The page imports no test file or test helper",
    },
    // The entry page and the tool configurations.
    { from: { file: { categories: "top" } }, allow: anything },
  ];
}

/**
 * The lint configuration of the layers for the front end at `root` (its folder), or for a
 * tree of the same shape with other feature folders.
 */
export function layerRules(root, features = FEATURES) {
  return {
    files: ["**/*.ts", "**/*.tsx", "**/*.js", "**/*.mjs"],
    plugins: { boundaries },
    settings: {
      "boundaries/root-path": root,
      "boundaries/elements": elements(features),
      "boundaries/files": [
        { category: "test", pattern: TEST_FILES },
        { category: "top", pattern: ["*.ts", "*.tsx", "*.js", "*.mjs"] },
        { category: "page", pattern: [...BASE.map((b) => b.type), "chat", ...features].map((f) => `${f}/**`) },
      ],
      "boundaries/files-single-match": true,
      "boundaries/dependency-nodes": ["import", "export", "dynamic-import"],
      "import/resolver": { node: { extensions: [".ts", ".tsx", ".js", ".mjs", ".json"] } },
    },
    rules: {
      "boundaries/dependencies": ["error", { default: "disallow", policies: policies(features) }],
      "boundaries/no-unknown-files": "error",
    },
  };
}
