import { describe, expect, it } from "vitest";
import {
  buildCreatePayload,
  buildDeletePayload,
  buildUpdatePayload,
  countHunkLines,
  formatDiffPayload,
  hunkRows,
  hunkToRows,
  isDiffPayload,
  parseDiffPayload,
  type DiffPayload,
} from "./diff_payload";

const numbered = (n: number, change?: Record<number, string>): string =>
  Array.from({ length: n }, (_, i) => `${change?.[i + 1] ?? `line ${i + 1}`}\n`).join("");

describe("buildUpdatePayload", () => {
  it("gives a noop payload for identical texts", () => {
    expect(buildUpdatePayload("a.txt", "x\ny\n", "x\ny\n")).toEqual({
      filePath: "a.txt",
      status: "noop",
      hunks: [],
      addCount: 0,
      delCount: 0,
    });
  });

  it("covers a middle change with three context lines on each side", () => {
    const payload = buildUpdatePayload("f.txt", numbered(20), numbered(20, { 10: "changed" }));
    expect(payload.status).toBe("update");
    expect(payload.hunks).toHaveLength(1);
    expect(payload.hunks[0]).toEqual({
      oldStart: 7,
      oldLines: 7,
      newStart: 7,
      newLines: 7,
      lines: [" line 7", " line 8", " line 9", "-line 10", "+changed", " line 11", " line 12", " line 13"],
    });
    expect([payload.addCount, payload.delCount]).toEqual([1, 1]);
  });

  it.each([
    { gap: 6, hunks: 1 },
    { gap: 7, hunks: 2 },
  ])("two changes $gap unchanged lines apart give $hunks hunk(s)", ({ gap, hunks }) => {
    const first = 5;
    const second = first + gap + 1;
    const payload = buildUpdatePayload("f.txt", numbered(30), numbered(30, { [first]: "A", [second]: "B" }));
    expect(payload.hunks).toHaveLength(hunks);
    expect([payload.addCount, payload.delCount]).toEqual([2, 2]);
  });

  it("marks a last line without terminator on both sides", () => {
    const payload = buildUpdatePayload("f.txt", "a\nb\nold", "a\nb\nnew");
    expect(payload.hunks[0]?.lines).toEqual([
      " a",
      " b",
      "-old",
      "\\ No newline at end of file",
      "+new",
      "\\ No newline at end of file",
    ]);
    expect([payload.addCount, payload.delCount]).toEqual([1, 1]);
  });

  it("keeps a carriage return before the removed line feed", () => {
    const payload = buildUpdatePayload("f.txt", "a\r\nb\r\n", "a\r\nc\r\n");
    expect(payload.hunks[0]?.lines).toEqual([" a\r", "-b\r", "+c\r"]);
  });
});

describe("buildCreatePayload and buildDeletePayload", () => {
  it.each([
    { text: "one\ntwo\n", addCount: 3 },
    { text: "one\ntwo", addCount: 2 },
    { text: "", addCount: 0 },
  ])("counts $addCount added lines for $text", ({ text, addCount }) => {
    expect(buildCreatePayload("n.md", text)).toEqual({
      filePath: "n.md",
      status: "create",
      hunks: [],
      addCount,
      delCount: 0,
      newFilePreview: text,
    });
  });

  it("lists a removed file's lines as removals without context", () => {
    const payload = buildDeletePayload("gone.txt", "a\nb\n");
    expect(payload.status).toBe("delete");
    expect(payload.hunks).toEqual([{ oldStart: 1, oldLines: 2, newStart: 1, newLines: 0, lines: ["-a", "-b"] }]);
    expect([payload.addCount, payload.delCount]).toEqual([0, 2]);
  });
});

describe("formatDiffPayload and parseDiffPayload", () => {
  const payload = buildUpdatePayload("src/x.ts", "a\nb\n", "a\nc\n");

  it("writes compact JSON with the keys in their fixed order", () => {
    const created = formatDiffPayload(buildCreatePayload("n.md", "hi\n"));
    expect(created).toBe(
      '<kv:diff>{"filePath":"n.md","status":"create","hunks":[],"addCount":2,"delCount":0,"newFilePreview":"hi\\n"}</kv:diff>',
    );
    const shuffled = { delCount: 1, addCount: 1, hunks: payload.hunks, status: "update", filePath: "src/x.ts" };
    expect(formatDiffPayload(shuffled as DiffPayload)).toBe(formatDiffPayload(payload));
    expect(formatDiffPayload(payload)).toContain('{"oldStart":1,"oldLines":2,"newStart":1,"newLines":2,"lines":[');
  });

  it("finds the preface and the payload and drops what follows", () => {
    const text = `已写入 src/x.ts\n\n${formatDiffPayload(payload)}\ntrailing line`;
    expect(parseDiffPayload(text)).toEqual({ preface: "已写入 src/x.ts", payload });
  });

  it.each([
    { name: "no text", text: undefined, preface: undefined },
    { name: "empty text", text: "", preface: "" },
    { name: "no opening marker", text: "plain result  ", preface: "plain result  " },
    { name: "no closing marker", text: "done\n<kv:diff>{}", preface: "done\n<kv:diff>{}" },
    { name: "broken JSON", text: "done \n<kv:diff>{nope</kv:diff>", preface: "done" },
    {
      name: "no hunks",
      text: 'done\n\n<kv:diff>{"filePath":"a","status":"update","addCount":0,"delCount":0}</kv:diff>',
      preface: "done",
    },
    {
      name: "unknown status",
      text: 'done\n\n<kv:diff>{"filePath":"a","status":"moved","hunks":[],"addCount":0,"delCount":0}</kv:diff>',
      preface: "done",
    },
  ])("yields a null payload for $name", ({ text, preface }) => {
    expect(parseDiffPayload(text)).toEqual({ preface, payload: null });
  });

  it("does not parse back a payload whose text holds the closing marker", () => {
    const tricky = buildCreatePayload("m.html", "x</kv:diff>y");
    expect(parseDiffPayload(`wrote\n\n${formatDiffPayload(tricky)}`)).toEqual({ preface: "wrote", payload: null });
  });

  it("round-trips every kind of payload", () => {
    for (const p of [
      payload,
      buildCreatePayload("n.md", "a\n"),
      buildDeletePayload("d.txt", "z"),
      buildUpdatePayload("s", "same", "same"),
    ]) {
      expect(parseDiffPayload(`s\n\n${formatDiffPayload(p)}`).payload).toEqual(p);
    }
  });
});

describe("isDiffPayload", () => {
  it.each([
    { value: null, ok: false },
    { value: "text", ok: false },
    { value: { filePath: "a", status: "delete", hunks: [], addCount: 0, delCount: 3 }, ok: true },
    { value: { filePath: "a", status: "delete", hunks: [], addCount: 0, delCount: 3, extra: 1 }, ok: true },
    { value: { filePath: 1, status: "update", hunks: [], addCount: 0, delCount: 0 }, ok: false },
    { value: { filePath: "a", status: "update", hunks: {}, addCount: 0, delCount: 0 }, ok: false },
    { value: { filePath: "a", status: "update", hunks: [], addCount: "1", delCount: 0 }, ok: false },
    { value: { filePath: "a", status: "update", hunks: [], addCount: 1 }, ok: false },
  ])("$value → $ok", ({ value, ok }) => {
    expect(isDiffPayload(value)).toBe(ok);
  });
});

describe("hunkToRows", () => {
  it("numbers rows from the hunk's starts and skips the no-newline marker", () => {
    const rows = hunkToRows({
      oldStart: 10,
      oldLines: 3,
      newStart: 12,
      newLines: 3,
      lines: [" ctx", "-gone", "\\ No newline at end of file", "+new", "+more", " end"],
    });
    expect(rows).toEqual([
      { kind: "context", oldLine: 10, newLine: 12, text: "ctx" },
      { kind: "del", oldLine: 11, newLine: null, text: "gone" },
      { kind: "add", oldLine: null, newLine: 13, text: "new" },
      { kind: "add", oldLine: null, newLine: 14, text: "more" },
      { kind: "context", oldLine: 12, newLine: 15, text: "end" },
    ]);
    expect(hunkRows).toBe(hunkToRows);
  });

  it("agrees with countHunkLines on a built payload", () => {
    const payload = buildUpdatePayload("f", numbered(12), numbered(12, { 2: "x", 11: "y" }));
    const rows = payload.hunks.flatMap(hunkToRows);
    const counts = countHunkLines(payload.hunks);
    expect(rows.filter((r) => r.kind === "add")).toHaveLength(counts.addCount);
    expect(rows.filter((r) => r.kind === "del")).toHaveLength(counts.delCount);
  });
});
