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
});
