import { describe, expect, it, vi } from "vitest";
import { runStartupChain, type StartupLink } from "./startup_chain";

describe("runStartupChain", () => {
  it("runs the links by order, each after the previous one finished, and stops at a failed one", async () => {
    const ran: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const link = (order: number, name: string, fail = false): StartupLink => ({
      order,
      name,
      run: async () => {
        await Promise.resolve();
        ran.push(name);
        if (fail) throw new Error(`${name} 坏了`);
      },
    });
    const chain = [link(400, "poller"), link(100, "rescan"), link(200, "skills", true), link(200, "after-skills")];
    await expect(runStartupChain(chain)).rejects.toThrow("skills 坏了");
    expect(ran).toEqual(["rescan", "skills"]);
    expect(error).toHaveBeenCalledWith("[shell] 启动任务 skills 失败,后续任务不再运行:", expect.any(Error));

    ran.length = 0;
    await runStartupChain([link(400, "poller"), link(100, "rescan"), link(200, "skills"), link(200, "after-skills")]);
    expect(ran).toEqual(["rescan", "skills", "after-skills", "poller"]);
  });

  it("still runs the links that must always run after a failure, and rejects with the first error", async () => {
    const ran: string[] = [];
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    const link = (order: number, name: string, options: { fail?: boolean; always?: boolean } = {}): StartupLink => ({
      order,
      name,
      always: options.always,
      run: () => {
        ran.push(name);
        if (options.fail) throw new Error(`${name} 坏了`);
      },
    });
    const chain = [
      link(100, "rescan"),
      link(200, "skills", { fail: true }),
      link(300, "updates"),
      link(400, "blocklist", { always: true, fail: true }),
      link(500, "last", { always: true }),
    ];
    await expect(runStartupChain(chain)).rejects.toThrow("skills 坏了");
    expect(ran).toEqual(["rescan", "skills", "blocklist", "last"]);
    expect(error).toHaveBeenCalledWith("[shell] 启动任务 blocklist 失败:", expect.any(Error));
  });
});
