// The reminder scheduler on fake timers over an in-memory storage, and the tool
// that sets reminders.
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { collect, toolContext } from "../../engine/tests/helpers";
import type { ToolEvent } from "../../engine/tool";
import { createScheduleReminderTool } from "./schedule_reminder";
import { parseIsoDateTime, SCHEDULE_STORAGE_KEY, ScheduleCron, type ReminderEntry, type ScheduleStorage } from "./schedule_cron";

const NOW = Date.UTC(2026, 4, 20, 6, 30, 0);

function memoryStorage(initial?: string) {
  const data = new Map<string, string>();
  if (initial !== undefined) data.set(SCHEDULE_STORAGE_KEY, initial);
  const storage: ScheduleStorage = { getItem: (k) => data.get(k) ?? null, setItem: (k, v) => void data.set(k, v) };
  return { storage, stored: () => JSON.parse(data.get(SCHEDULE_STORAGE_KEY) ?? "null") as ReminderEntry[] | null };
}

const iso = (ms: number) => new Date(ms).toISOString();
const entry = (id: string, at: number): ReminderEntry => ({ id, description: `提醒 ${id}`, triggerAt: iso(at), createdAt: NOW - 1 });

beforeEach(() => {
  vi.useFakeTimers({ now: NOW });
});
afterEach(() => {
  vi.useRealTimers();
});

describe("ISO 8601 times", () => {
  it("takes date, T and time with an optional fraction and zone, and nothing the date parser would guess", () => {
    const cases: [string, number | null][] = [
      ["2026-05-20T14:30:00+08:00", Date.UTC(2026, 4, 20, 6, 30)],
      ["2026-05-20T06:30:00.250Z", Date.UTC(2026, 4, 20, 6, 30, 0, 250)],
      ["2026-05-20T01:30-0500", Date.UTC(2026, 4, 20, 6, 30)],
      ["2026-05-20T14:30", new Date(2026, 4, 20, 14, 30).getTime()],
      ["2026-05-20T14:30:05.5", new Date(2026, 4, 20, 14, 30, 5, 500).getTime()],
      ["tomorrow", null],
      ["2026/05/20 14:30", null],
      ["May 20", null],
      ["2026-05-20", null],
      ["2026-05-20 14:30:00", null],
      ["2026-02-30T10:00:00Z", null],
      ["2026-05-20T24:00:00Z", null],
      ["2026-05-20T14:30:00+25:00", null],
    ];
    for (const [text, expected] of cases) expect(parseIsoDateTime(text), text).toBe(expected);
  });
});

describe("ScheduleCron", () => {
  it("refuses a blank description, a time that does not parse and one that has passed; stores what it adds", () => {
    const { storage, stored } = memoryStorage();
    const cron = new ScheduleCron({ storage });
    expect(cron.add("   ", iso(NOW + 60_000))).toBeNull();
    expect(cron.add("开会", "明天下午")).toBeNull();
    expect(cron.add("开会", iso(NOW - 1_000))).toBeNull();
    expect(stored()).toBeNull();
    const added = cron.add("  开会  ", "2026-05-20T15:00:00+08:00");
    expect(added).toEqual({ id: expect.stringMatching(/^cron_\d+_[0-9a-z]{6}$/), description: "开会", triggerAt: "2026-05-20T07:00:00.000Z", createdAt: NOW });
    expect(stored()).toEqual([added]);
  });

  it("fires due entries in stored order, removed before the handler runs, the others still after a throwing handler", async () => {
    const { storage, stored } = memoryStorage(
      JSON.stringify([entry("cron_b", NOW - 10), entry("cron_later", NOW + 90_000), entry("cron_a", NOW - 20), entry("cron_now", NOW)]),
    );
    const cron = new ScheduleCron({ storage });
    const fired: string[] = [];
    const seen: (ReminderEntry[] | null)[] = [];
    const errors = vi.spyOn(console, "error").mockImplementation(() => {});
    cron.setTriggerHandler((e) => {
      fired.push(e.id);
      seen.push(stored());
      if (e.id === "cron_b") throw new Error("通知服务不可用");
    });
    cron.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fired).toEqual(["cron_b", "cron_a", "cron_now"]);
    expect(seen[0]!.map((e) => e.id)).toEqual(["cron_later"]);
    expect(errors).toHaveBeenCalledWith("[ScheduleCron] trigger handler error:", expect.any(Error));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toHaveLength(3);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired.at(-1)).toBe("cron_later");
    expect(stored()).toEqual([]);
    cron.stop();
  });

  it("keeps its entries for the next start, which fires an overdue one at its first check", async () => {
    const { storage } = memoryStorage();
    const first = new ScheduleCron({ storage });
    first.add("喝水", iso(NOW + 30 * 60_000));
    // The program closes; it starts again an hour later.
    vi.setSystemTime(NOW + 60 * 60_000);
    const second = new ScheduleCron({ storage });
    const fired: string[] = [];
    second.setTriggerHandler((e) => void fired.push(e.description));
    second.start();
    second.start();
    await vi.advanceTimersByTimeAsync(0);
    expect(fired).toEqual(["喝水"]);
    expect(vi.getTimerCount()).toBe(1);
    second.stop();
  });

  it("without a handler fires nothing and keeps the entries", async () => {
    const { storage, stored } = memoryStorage(JSON.stringify([entry("cron_a", NOW - 1)]));
    const cron = new ScheduleCron({ storage });
    await cron.check();
    expect(stored()).toHaveLength(1);
  });

  it("drops stored records that fail the load check and starts empty from unreadable storage", () => {
    const mixed = [entry("cron_ok", NOW + 1), { id: 1, description: "x", triggerAt: iso(NOW), createdAt: 1 }, { id: "cron_x", description: "x", triggerAt: iso(NOW) }, null];
    expect(new ScheduleCron({ storage: memoryStorage(JSON.stringify(mixed)).storage }).entries().map((e) => e.id)).toEqual(["cron_ok"]);
    expect(new ScheduleCron({ storage: memoryStorage("{not json").storage }).entries()).toEqual([]);
    expect(new ScheduleCron({ storage: memoryStorage('{"a":1}').storage }).entries()).toEqual([]);
    const throwing: ScheduleStorage = {
      getItem: () => {
        throw new Error("SecurityError");
      },
      setItem: () => {
        throw new Error("QuotaExceededError");
      },
    };
    const cron = new ScheduleCron({ storage: throwing });
    expect(cron.entries()).toEqual([]);
    expect(cron.add("照样记住", iso(NOW + 60_000))?.description).toBe("照样记住");
    expect(cron.entries()).toHaveLength(1);
  });
});

describe("schedule_reminder", () => {
  async function run(input: Record<string, unknown>) {
    const cron = new ScheduleCron({ storage: memoryStorage().storage });
    const events: ToolEvent[] = await collect(createScheduleReminderTool(cron).call(input, toolContext()));
    return { final: events.at(-1) as Extract<ToolEvent, { type: "final" }>, cron };
  }

  it("refuses forms that are not ISO, times not in the future and a blank description", async () => {
    const cases: [Record<string, unknown>, string][] = [
      [{ description: "开会", triggerAt: "tomorrow" }, "triggerAt 不是合法 ISO 时间:tomorrow"],
      [{ description: "开会", triggerAt: "2026/05/20 14:30" }, "triggerAt 不是合法 ISO 时间:2026/05/20 14:30"],
      [{ description: "开会", triggerAt: iso(NOW - 1_000) }, `triggerAt 必须是未来时间（当前是 ${iso(NOW)}）`],
      [{ description: "开会", triggerAt: iso(NOW) }, `triggerAt 必须是未来时间（当前是 ${iso(NOW)}）`],
      [{ description: "   ", triggerAt: iso(NOW + 60_000) }, "description 不能为空"],
    ];
    for (const [input, text] of cases) {
      const { final, cron } = await run(input);
      expect(final, JSON.stringify(input)).toEqual({ type: "final", content: text, isError: true });
      expect(cron.entries()).toEqual([]);
    }
  });

  it("sets a reminder one minute ahead and names its delay", async () => {
    const { final, cron } = await run({ description: " 站起来活动 ", triggerAt: "2026-05-20T14:31:00+08:00" });
    const [added] = cron.entries();
    expect(final).toEqual({
      type: "final",
      content: `已设定提醒：${added!.id}\n触发时间：2026-05-20T06:31:00.000Z（1 分钟后）\n提醒文本：站起来活动`,
      isError: false,
    });
  });

  it("fires the reminder at the first check after its time", async () => {
    const cron = new ScheduleCron({ storage: memoryStorage().storage });
    const fired: number[] = [];
    cron.setTriggerHandler(() => void fired.push(Date.now()));
    cron.start();
    await vi.advanceTimersByTimeAsync(10_000);
    await collect(createScheduleReminderTool(cron).call({ description: "一分钟后", triggerAt: iso(Date.now() + 60_000) }, toolContext()));
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toEqual([]);
    await vi.advanceTimersByTimeAsync(60_000);
    expect(fired).toEqual([NOW + 120_000]);
    cron.stop();
  });
});
