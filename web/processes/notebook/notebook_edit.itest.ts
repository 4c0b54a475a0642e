// notebook_edit against the real host's file service: the bytes written, and the size limit.
import { execFileSync } from "node:child_process";
import { mkdirSync, readFileSync, truncateSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { beforeAll, describe, expect, it } from "vitest";
import { toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { path } from "../../platform";
import { integrationHosts, requireHosts, skipReason } from "../../test/hosts";
import { uniqueId } from "../../test/unique_id";
import { createNotebookEditTool, MAX_NOTEBOOK_BYTES } from "./notebook_edit";
import { workdirFiles } from "../../engine/workdir_files";

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`notebook_edit through the host${skipReason()}`, () => {
  let dir = "";
  const locator = {
    ensureWorkdir: () => Promise.resolve(dir),
    resolveInWorkdir: (_c: string, rel: string) => Promise.resolve(join(dir, rel)),
  } as unknown as WorkdirLocator;
  const ctx = toolContext({ files: workdirFiles(locator, "conv_1") });
  beforeAll(async () => {
    requireHosts();
    dir = join(await path.documentDir(), "kelvro", "nb-it", uniqueId("n"));
    mkdirSync(dir, { recursive: true });
  });

  async function final(input: Record<string, unknown>) {
    const out: ToolEvent[] = [];
    for await (const e of createNotebookEditTool().call(input, ctx)) out.push(e);
    return out[0] as Extract<ToolEvent, { type: "final" }>;
  }

  it("writes the changed notebook with one-space indentation, keys in order, and the final line break it had", async () => {
    const original = { cells: [{ cell_type: "markdown", metadata: {}, source: ["# 标题"] }], metadata: { a: 1 }, nbformat: 4 };
    writeFileSync(join(dir, "a.ipynb"), JSON.stringify(original, null, 2) + "\n");
    expect(await final({ path: "a.ipynb", action: "insert", cell_type: "code", source: "print('你好')\n" })).toMatchObject({
      content: "已插入 cell [1]（code，12 字符）",
      isError: false,
    });
    const expected = {
      cells: [
        ...original.cells,
        { cell_type: "code", source: ["print('你好')\n", ""], metadata: {}, outputs: [], execution_count: null },
      ],
      metadata: { a: 1 },
      nbformat: 4,
    };
    expect(readFileSync(join(dir, "a.ipynb"), "utf8")).toBe(JSON.stringify(expected, null, 1) + "\n");
  });

  // A notebook of format 4.5 as nbformat writes it (sorted keys, cell ids, a final line break),
  // with a float and numeric keys in its metadata.
  const NBFORMAT_FIXTURE = [
    "import sys, nbformat",
    "nb = nbformat.v4.new_notebook()",
    "nb.metadata = {'kernelspec': {'name': 'python3', 'display_name': 'Python 3', 'language': 'python'}, 'scale': 1.0, 'runs': {'10': 'b', '9': 'a'}}",
    "nb.cells = [nbformat.v4.new_markdown_cell('# 标题'), nbformat.v4.new_code_cell('x = 1.0\\nprint(x)')]",
    "nbformat.write(nb, sys.argv[1])",
  ].join("\n");
  // What nbformat's schema of the file's own version says of it.
  const VALIDATE = [
    "import json, sys",
    "from nbformat.validator import get_validator",
    "nb = json.load(open(sys.argv[1], encoding='utf-8'))",
    "v = get_validator(nb['nbformat'], nb['nbformat_minor'])",
    "print(json.dumps(sorted(e.message for e in v.iter_errors(nb)), ensure_ascii=False))",
  ].join("\n");
  const python = (script: string, file: string) => execFileSync("/usr/bin/python3", ["-c", script, file], { encoding: "utf8" });

  it("a cell inserted into a notebook of format 4.5 passes nbformat's schema; the rest of the file stays as it was", async () => {
    const file = join(dir, "nb45.ipynb");
    python(NBFORMAT_FIXTURE, file);
    const original = readFileSync(file, "utf8");
    expect(await final({ path: "nb45.ipynb", action: "insert", index: 1, cell_type: "code", source: "y = 2" })).toMatchObject({ isError: false });
    expect(JSON.parse(python(VALIDATE, file))).toEqual([]);
    const cells = (JSON.parse(readFileSync(file, "utf8")) as { cells: { id?: string }[] }).cells;
    expect(new Set(cells.map((c) => c.id)).size).toBe(3);
    expect(await final({ path: "nb45.ipynb", action: "replace", index: 0, source: "# 新标题" })).toMatchObject({ isError: false });
    expect(JSON.parse(python(VALIDATE, file))).toEqual([]);
    // Taking the new cell out and the old text back in gives the file nbformat wrote, byte for byte.
    await final({ path: "nb45.ipynb", action: "delete", index: 1 });
    await final({ path: "nb45.ipynb", action: "replace", index: 0, source: "# 标题" });
    expect(readFileSync(file, "utf8")).toBe(original);
  });

  it("refuses a file one byte over 50 MiB and leaves it alone", async () => {
    const file = join(dir, "big.ipynb");
    writeFileSync(file, "");
    truncateSync(file, MAX_NOTEBOOK_BYTES + 1);
    const result = await final({ path: "big.ipynb", action: "list" });
    expect(result).toMatchObject({ isError: true });
    expect(result.content.startsWith(".ipynb 过大无法编辑(50.0 MB > 50 MB)")).toBe(true);
  });
});
