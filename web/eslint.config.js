// Lint rules of the front end and its tests: typescript-eslint's type-checked recommended
// rules, the rules of hooks and the layers of eslint_layers.mjs. `npm run lint` (part of
// `make test`) allows no warning.
import js from "@eslint/js";
import reactHooks from "eslint-plugin-react-hooks";
import globals from "globals";
import tseslint from "typescript-eslint";
import { layerRules } from "./eslint_layers.mjs";

const testFiles = ["**/fake_*.ts", "**/*.test.ts", "**/*.test.tsx", "**/*.btest.ts", "**/*.btest.tsx", "**/*.itest.ts", "**/*.itest.tsx", "**/tests/**", "test/**", "e2e/**", "bench/**", "**/bench/**"];

export default tseslint.config(
  { ignores: ["dist/", "node_modules/", "e2e/artifacts/", "coverage/"] },
  js.configs.recommended,
  tseslint.configs.recommendedTypeChecked,
  {
    languageOptions: {
      globals: { ...globals.browser, ...globals.node },
      parserOptions: {
        project: ["./tsconfig.json", "./tsconfig.node.json"],
        tsconfigRootDir: import.meta.dirname,
      },
    },
    linterOptions: { reportUnusedDisableDirectives: "error" },
    rules: {
      // The host's invoke rejects with the error text (a string), by contract; the front
      // end and its fakes pass such texts on as they are.
      "@typescript-eslint/prefer-promise-reject-errors": "off",
      "@typescript-eslint/only-throw-error": "off",
      // Names starting with "_" are unused on purpose.
      "@typescript-eslint/no-unused-vars": ["error", { argsIgnorePattern: "^_", varsIgnorePattern: "^_", caughtErrors: "none" }],
    },
  },
  {
    files: ["**/*.tsx", "**/*.ts"],
    ignores: ["e2e/**"],
    plugins: { "react-hooks": reactHooks },
    rules: {
      "react-hooks/rules-of-hooks": "error",
      "react-hooks/exhaustive-deps": "warn",
    },
  },
  {
    // Fakes and mocks: async stand-ins without await, methods handed to expect(), the
    // `any` of asymmetric matchers (expect.any(String)) and of JSON.parse on fake wires,
    // and values printed into expected texts.
    files: testFiles,
    rules: {
      "@typescript-eslint/require-await": "off",
      "@typescript-eslint/unbound-method": "off",
      "@typescript-eslint/no-unsafe-assignment": "off",
      "@typescript-eslint/no-unsafe-argument": "off",
      "@typescript-eslint/no-unsafe-member-access": "off",
      "@typescript-eslint/no-unsafe-return": "off",
      "@typescript-eslint/restrict-template-expressions": "off",
      "@typescript-eslint/no-base-to-string": "off",
    },
  },
  layerRules(import.meta.dirname),
  {
    // The tools of the working folder make every file call through their context's
    // working-folder object (ToolContext.files), never through the raw file service.
    files: ["tools/files/**/*.ts", "tools/web/**/*.ts", "tools/office/**/*.ts", "office/**/*.ts", "processes/notebook/**/*.ts", "processes/lsp/**/*.ts"],
    ignores: testFiles,
    rules: {
      "@typescript-eslint/no-restricted-imports": [
        "error",
        {
          paths: ["../platform", "../../platform", "../../../platform"].map((name) => ({
            name,
            importNames: ["fs"],
            allowTypeImports: true,
            message: "File calls of a tool go through ctx.files (engine/workdir_files.ts).",
          })),
          patterns: [
            {
              group: ["**/platform/fs"],
              allowTypeImports: true,
              message: "File calls of a tool go through ctx.files (engine/workdir_files.ts).",
            },
          ],
        },
      ],
    },
  },
  {
    // Files outside both TypeScript projects.
    files: ["eslint.config.js", "**/*.mjs"],
    ignores: ["e2e/**/*.mjs"],
    extends: [tseslint.configs.disableTypeChecked],
  },
);
