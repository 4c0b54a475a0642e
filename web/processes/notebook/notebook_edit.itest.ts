// notebook_edit against the real host's file service: the bytes written, and the size limit.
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

const enabled = integrationHosts() !== null;

describe.skipIf(!enabled)(`notebook_edit through the host${skipReason()}`, () => {
  let dir = "";
  const locator = {
    ensureWorkdir: () => Promise.resolve(dir),
    resolveInWorkdir: (_c: string, rel: string) => Promise.resolve(join(dir, rel)),
  } as unknown as WorkdirLocator;
  const ctx = toolContext();
  beforeAll(async () => {
    requireHosts();
    dir = join(await path.documentDir(), "kelvro", "nb-it", uniqueId("n"));
    mkdirSync(dir, { recursive: true });
  });

  async function final(input: Record<string, unknown>) {
    const out: ToolEvent[] = [];
    for await (const e of createNotebookEditTool(locator).call(input, ctx)) out.push(e);
    return out[0] as Extract<ToolEvent, { type: "final" }>;
  }

  it("writes the changed notebook with one-space indentation, keys in order, no final line break", async () => {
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
    expect(readFileSync(join(dir, "a.ipynb"), "utf8")).toBe(JSON.stringify(expected, null, 1));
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
