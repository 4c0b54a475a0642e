import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { PermissionPolicy, type PolicyStore } from "../../engine/permissions/policy";

const store: PolicyStore & { text: string | null } = {
  text: JSON.stringify({ version: 2, rules: [], tools: { bash: "always" } }),
  read: async () => store.text,
  write: async (t) => void (store.text = t),
  keepBroken: async () => undefined,
};
let releasePolicy: () => void = () => undefined;
let shownPolicy: Promise<PermissionPolicy> | undefined;
const policyLoad = new Promise<PermissionPolicy>((resolve) => {
  releasePolicy = () => void PermissionPolicy.load(store).then(resolve);
});
vi.mock("../assembly/permission_services", async () => {
  const { permissionModeService } = await import("../../engine/permissions/mode");
  return { getPermissionMode: () => permissionModeService, getPermissionPolicy: () => shownPolicy ?? policyLoad };
});

const { permissionModeService } = await import("../../engine/permissions/mode");
const { PermissionsSettings } = await import("./permissions_settings");

afterEach(cleanup);

describe("permissions section", () => {
  it("waits for the policy, follows the mode changed elsewhere, highlights none in plan mode, and revokes", async () => {
    render(<PermissionsSettings />);
    expect(screen.getByText("加载中…")).toBeTruthy();
    await act(async () => {
      releasePolicy();
      await policyLoad;
    });
    const pressed = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.dataset.mode);
    expect(pressed()).toEqual(["default"]);
    expect(screen.getByTestId("rule-scope").textContent).toContain("允许规则放行它点名的程序，以及只读、不运行其他程序的命令");
    act(() => permissionModeService.setMode("acceptEdits"));
    expect(pressed()).toEqual(["acceptEdits"]);
    act(() => permissionModeService.enterPlanMode());
    expect(screen.queryAllByRole("button", { pressed: true })).toEqual([]);
    fireEvent.click(screen.getByRole("button", { name: /^自动/ }));
    expect(permissionModeService.getMode()).toBe("auto");

    (await policyLoad).allowForSession("write_file");
    const always = screen.getByRole("region", { name: "永久信任" });
    await act(async () => {
      fireEvent.click(within(always).getByRole("button", { name: "撤销" }));
      await Promise.resolve();
    });
    expect(within(always).getByText("空")).toBeTruthy();
    expect(JSON.parse(store.text!)).toEqual({ version: 2, rules: [], tools: {} });
    const session = screen.getByRole("region", { name: "会话信任" });
    expect(within(session).getByText("write_file")).toBeTruthy();
    expect(within(session).getByRole("button", { name: "撤销" }).getAttribute("title")).toBe("撤销信任");
  });
});

describe("granted shell commands", () => {
  it("lists command rules under the list of their source, says a tool-wide bash grant covers every command, and revokes one rule", async () => {
    const granted = {
      text: JSON.stringify({
        version: 2,
        rules: [
          { toolName: "bash", content: "npm test", matchMode: "prefix", behavior: "allow", source: "user" },
          { toolName: "bash", content: "date", matchMode: "exact", behavior: "allow", source: "user" },
          { toolName: "bash", content: "rm *", matchMode: "wildcard", behavior: "deny", source: "user" },
        ],
        tools: { bash: "always" },
      }),
      read: async () => granted.text,
      write: async (t: string) => void (granted.text = t),
      keepBroken: async () => undefined,
    };
    const policy = await PermissionPolicy.load(granted);
    await policy.grantRules("bash", [{ content: "git status", matchMode: "prefix" }], "session");
    shownPolicy = Promise.resolve(policy);
    render(<PermissionsSettings />);
    const always = await screen.findByRole("region", { name: "永久信任" });
    const rows = () => within(always).getAllByRole("listitem").map((li) => li.textContent);
    expect(rows()).toEqual(["bash允许所有命令（任何 shell 命令都不再询问）撤销", "bash以npm test开头的命令撤销", "bash命令date撤销"]);
    const session = screen.getByRole("region", { name: "会话信任" });
    expect(within(session).getAllByRole("listitem").map((li) => li.textContent)).toEqual(["bash以git status开头的命令撤销"]);

    await act(async () => {
      fireEvent.click(within(always).getAllByRole("button", { name: "撤销" })[1]!);
      await Promise.resolve();
    });
    expect(rows()).toEqual(["bash允许所有命令（任何 shell 命令都不再询问）撤销", "bash命令date撤销"]);
    const file = JSON.parse(granted.text) as { rules: Array<{ content: string }> };
    expect(file.rules.map((r) => r.content)).toEqual(["date", "rm *"]);
    shownPolicy = undefined;
  });
});
