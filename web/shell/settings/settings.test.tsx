import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { dismissToast, getToasts } from "../kit/toast";
import { About } from "./about";
import { Advanced } from "./advanced";
import { VENDOR_FEEDBACK_EMAIL } from "./build_info";
import { registerSettingsModule } from "./section_modules";
import { registerSettingsSection } from "./sections";
import { SettingsPage } from "./settings_page";
import { setUpdateControls, type UpdateChannel, type UpdateControls, type UpdateState } from "./update_controls";

const getVersion = vi.hoisted(() => vi.fn<() => Promise<string>>());
vi.mock("../../platform", () => ({ app: { getVersion } }));

function fakeControls(initial: UpdateChannel = "stable") {
  let channel = initial;
  let state: UpdateState = { status: "idle" };
  const listeners = new Set<() => void>();
  let finish: () => void = () => undefined;
  const checkNow = vi.fn(() => new Promise<void>((r) => (finish = r)));
  const controls: UpdateControls = {
    getChannel: () => channel,
    setChannel: (c) => {
      channel = c;
      listeners.forEach((l) => l());
    },
    checkNow,
    getState: () => state,
    subscribe: (l) => {
      listeners.add(l);
      return () => listeners.delete(l);
    },
  };
  return {
    controls,
    checkNow,
    finish: () => finish(),
    fail: (error: string) => {
      state = { status: "check_failed", error };
      listeners.forEach((l) => l());
    },
  };
}

const toastMessages = () => getToasts().map((t) => `${t.level}:${t.message}`);

beforeEach(() => {
  getVersion.mockReset();
  getVersion.mockResolvedValue("0.1.16");
  for (const t of getToasts()) dismissToast(t.id);
});
afterEach(cleanup);

describe("SettingsPage", () => {
  it("mounts registered sections in the fixed order, Advanced and About last", () => {
    setUpdateControls(fakeControls().controls);
    registerSettingsSection("permissions", () => <div>权限区</div>);
    registerSettingsSection("personal", () => <div>个人区</div>);
    render(<SettingsPage />);
    expect(screen.getByText("设置")).toBeTruthy();
    expect(screen.getByText("个人 · 算力 · 记忆 · 子 agent · 技能 · MCP · 运行时 · LSP · 文件追踪 · 权限")).toBeTruthy();
    const order = [...document.querySelectorAll("[data-settings-section]")].map((el) => el.getAttribute("data-settings-section"));
    expect(order).toEqual(["personal", "permissions", "advanced", "about"]);
    act(() => registerSettingsSection("mcp", () => <div>MCP 区</div>));
    const later = [...document.querySelectorAll("[data-settings-section]")].map((el) => el.getAttribute("data-settings-section"));
    expect(later).toEqual(["personal", "mcp", "permissions", "advanced", "about"]);
  });

  it("loads the registered section modules when it shows; one that fails to load is logged and leaves its slot empty", async () => {
    setUpdateControls(fakeControls().controls);
    const logged = vi.spyOn(console, "error").mockImplementation(() => undefined);
    registerSettingsModule(() => Promise.reject(new Error("chunk missing")));
    registerSettingsModule(() => Promise.resolve(registerSettingsSection("memory", () => <div>记忆区</div>)));
    render(<SettingsPage />);
    expect(await screen.findByText("记忆区")).toBeTruthy();
    await vi.waitFor(() => expect(logged).toHaveBeenCalledWith("[settings] 加载设置分区失败:", new Error("chunk missing")));
    expect(document.querySelector('[data-settings-section="about"]')).not.toBeNull();
    logged.mockRestore();
  });
});

describe("Advanced", () => {
  it("switches the channel with its toast", () => {
    setUpdateControls(fakeControls().controls);
    render(<Advanced />);
    expect(screen.getByRole("button", { name: "stable" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: "canary" }));
    return vi.waitFor(() => {
      expect(screen.getByRole("button", { name: "canary" }).getAttribute("aria-pressed")).toBe("true");
      expect(toastMessages()).toEqual(["info:更新通道已切到「canary」,下次检查生效"]);
    });
  });

  it("disables the check button while a check runs, then toasts; shows the last failure", async () => {
    const fake = fakeControls("canary");
    setUpdateControls(fake.controls);
    render(<Advanced />);
    expect(screen.getByRole("button", { name: "canary" }).getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(screen.getByRole("button", { name: /立即检查/ }));
    const busy = screen.getByRole<HTMLButtonElement>("button", { name: /检查中…/ });
    expect(busy.disabled).toBe(true);
    fireEvent.click(busy);
    expect(fake.checkNow).toHaveBeenCalledTimes(1);
    await act(async () => fake.finish());
    expect(screen.getByRole("button", { name: /立即检查/ })).toBeTruthy();
    expect(toastMessages()).toEqual(["info:已发起检查;有新版本会在右上角弹窗"]);
    act(() => fake.fail("timeout"));
    expect(screen.getByText("上次检查失败: timeout")).toBeTruthy();
  });
});

describe("About", () => {
  it("shows the version, and copies the address or reports the refusal", async () => {
    const writeText = vi.fn<(t: string) => Promise<void>>().mockResolvedValue(undefined);
    Object.defineProperty(navigator, "clipboard", { value: { writeText }, configurable: true });
    render(<About />);
    expect(screen.getByText("加载中…")).toBeTruthy();
    expect(await screen.findByText("v0.1.16")).toBeTruthy();
    expect(screen.getByTitle("在浏览器打开").textContent).not.toMatch(/^https:\/\//);
    await act(async () => fireEvent.click(screen.getByTitle("复制邮箱地址")));
    expect(writeText).toHaveBeenCalledWith(VENDOR_FEEDBACK_EMAIL);
    writeText.mockRejectedValueOnce(new Error("denied"));
    await act(async () => fireEvent.click(screen.getByTitle("复制邮箱地址")));
    expect(toastMessages()).toEqual(["success:已复制到剪贴板", "error:复制失败,请手动选中复制"]);
  });

  it("keeps 加载中… when the version question fails", async () => {
    getVersion.mockRejectedValue(new Error("no host"));
    render(<About />);
    await act(async () => undefined);
    expect(screen.getByText("加载中…")).toBeTruthy();
  });
});
