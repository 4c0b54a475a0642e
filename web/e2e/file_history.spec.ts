// The file history in the page served by kelvro-headless: the page's own SHA-256
// names the backup, the real file, path and SQL services store it, and the rewind
// puts the file back.
import { createHash } from "node:crypto";
import { readFileSync } from "node:fs";
import { join } from "node:path";
import type {} from "../file_history";
import { expect, test } from "./fixtures";

test("the file history backs a file up before a change and the rewind puts it back", async ({ signedIn: app, host, page }) => {
  const conv = `conv_${Date.now()}_e2e`;
  await app.call("plugin:sql|load", { db: "sqlite:kelvro.db" });
  await app.call("plugin:sql|execute", {
    db: "sqlite:kelvro.db",
    query: "insert into conversations (id, created_at, updated_at) values (?, 1, 1)",
    values: [conv],
  });
  const documents = await app.call<string>("plugin:path|resolve_directory", { directory: "Document" });
  const workdir = `${documents}/kelvro/users/default/conversations/${conv}`;
  const file = `${workdir}/笔记.md`;
  await app.call("plugin:fs|mkdir", { path: workdir, recursive: true });
  await app.call("plugin:fs|write_text_file", { path: file, contents: "第一版\n" });

  // The file history comes with the conversation store, which loads once the signed-in frame shows.
  await page.waitForFunction(() => window.__kelvroFileHistory !== undefined);
  const outcome = await page.evaluate(
    async ([conv, workdir, file]) => {
      const api = window.__kelvroFileHistory;
      const invoke = window.__kelvroInvoke;
      if (!api || !invoke) throw new Error("the page offers no file history to tests");
      const history = await api.getFileHistory(conv, workdir);
      await history.makeSnapshot("u1");
      await history.trackEdit(file);
      await invoke("plugin:fs|write_text_file", { path: file, contents: "第二版\n多一行\n" });
      const stats = await history.getDiffStats("u1");
      const restored = await history.rewind("u1");
      return { stats, restored, name: history.snapshots[0]?.trackedFileBackups.get("笔记.md")?.backupFileName };
    },
    [conv, workdir, file] as const,
  );

  expect(outcome.restored).toEqual(["笔记.md"]);
  expect(outcome.stats).toEqual({ filesChanged: ["笔记.md"], insertions: 1, deletions: 2 });
  expect(await app.call("plugin:fs|read_text_file", { path: file })).toBe("第一版\n");
  const name = `${createHash("sha256").update(file, "utf8").digest("hex").slice(0, 16)}@v1`;
  expect(outcome.name).toBe(name);
  expect(readFileSync(join(host.dataDir, "com.kelvro.app", "kelvro", "file-history", conv, name), "utf8")).toBe("第一版\n");
  const rows = await host.query<{ message_id: string; backups_json: string }>(
    "select message_id, backups_json from file_history_snapshots where conversation_id = ?1",
    [conv],
  );
  expect(rows.map((r) => r.message_id)).toEqual(["u1"]);
  expect(JSON.parse(rows[0].backups_json)).toEqual({ "笔记.md": { backupFileName: name, version: 1, backupTime: expect.any(Number) } });
  expect(app.problems).toEqual([]);
});
