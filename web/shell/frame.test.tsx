import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import type { ConversationSummary } from "../chat/conversation_store";
import { neighbourConversation } from "./app_shell";
import "../chat/frame_registration";
import "../provision/admin/frame_registration";
import "../provision/frame_registration";
import "../provision/marketplace/startup_registration";
import "../provision/plugin_pages/frame_registration";
import { MainLayout } from "./main_layout";
import { getShellState, reloadShellStateForTests, setView } from "./shell_store";
import { TitleBar } from "./title_bar";

const win = vi.hoisted(() => ({
  minimize: vi.fn(() => Promise.resolve()),
  toggleMaximize: vi.fn(() => Promise.resolve()),
  close: vi.fn(() => Promise.resolve()),
  isMaximized: vi.fn(() => Promise.resolve(false)),
  onResized: vi.fn((_handler: () => void) => Promise.resolve(() => undefined)),
  show: vi.fn(() => Promise.resolve()),
}));
const platformName = vi.hoisted(() => ({ value: Promise.resolve<string>("linux") }));
vi.mock("../platform", async (original) => ({
  ...(await original<typeof import("../platform")>()),
  appWindow: win,
  os: { platform: () => platformName.value },
}));

const runtime = vi.hoisted(() => ({
  answers: [] as Array<{ pythonExe: string | null; pythonHostMain: string | null }>,
  asked: 0,
  resets: 0,
}));
vi.mock("../provision/runtime_locations", () => ({
  getRuntimeLocations: async () => runtime.answers[Math.min(runtime.asked++, runtime.answers.length - 1)],
  resetRuntimeLocations: () => void runtime.resets++,
  isRuntimePresent: (l: { pythonExe: string | null; pythonHostMain: string | null }) => Boolean(l.pythonExe && l.pythonHostMain),
}));
vi.mock("../provision/runtime_download_page", () => ({
  RuntimeDownloadPage: ({ onDone }: { onDone: () => void }) => (
    <button type="button" data-testid="runtime-download-page" onClick={onDone}>
      done
    </button>
  ),
}));

vi.mock("../chat/conversation_list", () => ({ ConversationList: () => null }));
const loadConversations = vi.hoisted(() => vi.fn(async () => undefined));
vi.mock("../chat/conversation_store", async (original) => ({
  ...(await original<typeof import("../chat/conversation_store")>()),
  loadConversations,
}));

const admin = vi.hoisted(() => ({ flag: "unknown", listeners: new Set<() => void>() }));
vi.mock("./auth", async (original) => {
  const { useSyncExternalStore } = await import("react");
  return {
    ...(await original<typeof import("./auth")>()),
    probeAdmin: vi.fn(async () => admin.flag),
    useIsAdmin: () =>
      useSyncExternalStore(
        (l) => {
          admin.listeners.add(l);
          return () => admin.listeners.delete(l);
        },
        () => admin.flag === "yes",
      ),
  };
});

const PRESENT = { pythonExe: "/rt/python/bin/python3", pythonHostMain: "/res/python-host/main.py" };
const MISSING = { pythonExe: null, pythonHostMain: "/res/python-host/main.py" };

beforeEach(() => {
  localStorage.clear();
  // The welcome and the tour have their own tests.
  localStorage.setItem("kelvro.onboarding.welcome.v1", "1");
  localStorage.setItem("kelvro.onboarding.tour.v1", "1");
  reloadShellStateForTests();
  runtime.answers = [PRESENT];
  runtime.asked = 0;
  runtime.resets = 0;
  admin.flag = "unknown";
  platformName.value = Promise.resolve("linux");
});
afterEach(cleanup);

const conv = (id: string): ConversationSummary => ({ id, title: id, createdAt: 0, updatedAt: 0, workdirPath: null });

describe("neighbourConversation", () => {
  const list = ["a", "b", "c"].map(conv);
  it.each([
    ["b", 1, "c"],
    ["c", 1, "a"],
    ["a", -1, "c"],
    ["b", -1, "a"],
    [null, 1, "a"],
    [null, -1, "c"],
    ["gone", 1, "a"],
  ] as const)("from %s by %i is %s", (active, step, expected) => {
    expect(neighbourConversation(list, active, step)?.id).toBe(expected);
  });
  it("finds nothing in an empty list", () => {
    expect(neighbourConversation([], "a", 1)).toBeUndefined();
  });
});

async function mountLayout() {
  render(<MainLayout />);
  await act(async () => undefined);
}

describe("MainLayout", () => {
  it("shows only the runtime page while the runtime is missing, and the layout once it is installed", async () => {
    runtime.answers = [MISSING, MISSING, PRESENT];
    await mountLayout();
    expect(screen.queryByTestId("main-layout")).toBeNull();
    // Still missing after the page reports done: the page stays.
    fireEvent.click(screen.getByTestId("runtime-download-page"));
    await act(async () => undefined);
    expect(screen.getByTestId("runtime-download-page")).toBeTruthy();
    fireEvent.click(screen.getByTestId("runtime-download-page"));
    await act(async () => undefined);
    expect(screen.getByTestId("main-layout")).toBeTruthy();
    expect(runtime.resets).toBe(2);
  });

  it("toggles the sidebar with Ctrl+B and Meta+B only for the lower-case letter", async () => {
    await mountLayout();
    const cases: Array<[KeyboardEventInit, boolean]> = [
      [{ key: "b", ctrlKey: true }, true],
      [{ key: "b", metaKey: true }, false],
      [{ key: "B", ctrlKey: true, shiftKey: true }, false],
      [{ key: "b" }, false],
    ];
    for (const [init, collapsed] of cases) {
      const event = new KeyboardEvent("keydown", { ...init, bubbles: true, cancelable: true });
      act(() => void window.dispatchEvent(event));
      expect(getShellState().sidebarCollapsed).toBe(collapsed);
      expect(screen.queryByTestId("app-sidebar") === null).toBe(collapsed);
    }
  });

  it("reads the conversations itself only while the sidebar's list is folded away", async () => {
    for (const [stored, loads] of [["0", 0], ["1", 1]] as const) {
      loadConversations.mockClear();
      localStorage.setItem("kelvro.shell.sidebarCollapsed", stored);
      reloadShellStateForTests();
      await mountLayout();
      await vi.waitFor(() => expect(loadConversations).toHaveBeenCalledTimes(loads));
      cleanup();
    }
  });

  it("toggles a view and back to chat from the sidebar", async () => {
    await mountLayout();
    const plugins = screen.getByRole("button", { name: "插件" });
    fireEvent.click(plugins);
    expect(getShellState().view).toBe("plugins");
    expect(plugins.getAttribute("aria-pressed")).toBe("true");
    fireEvent.click(plugins);
    expect(getShellState().view).toBe("chat");
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    // The settings page loads on its first show; a loaded machine may take a while.
    expect(await screen.findByText("设置", { selector: "h1" })).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "设置" }));
    expect(getShellState().view).toBe("chat");
  }, 60_000);

  it("shows \"管理员\" only after the probe answered yes", async () => {
    await mountLayout();
    expect(screen.queryByRole("button", { name: "管理员" })).toBeNull();
    act(() => {
      admin.flag = "yes";
      admin.listeners.forEach((l) => l());
    });
    fireEvent.click(screen.getByRole("button", { name: "管理员" }));
    expect(getShellState().view).toBe("admin");
    setView("chat");
  });
});

describe("TitleBar", () => {
  it("drives the window through its buttons and follows the maximized state", async () => {
    let resized: () => void = () => undefined;
    win.onResized.mockImplementation((handler) => {
      resized = handler;
      return Promise.resolve(() => undefined);
    });
    render(<TitleBar minimal={false} />);
    await act(async () => undefined);
    fireEvent.click(screen.getByRole("button", { name: "最小化" }));
    fireEvent.click(screen.getByRole("button", { name: "最大化" }));
    fireEvent.click(screen.getByRole("button", { name: "关闭" }));
    expect(win.minimize).toHaveBeenCalledTimes(1);
    expect(win.toggleMaximize).toHaveBeenCalledTimes(1);
    expect(win.close).toHaveBeenCalledTimes(1);

    win.isMaximized.mockResolvedValue(true);
    await act(async () => resized());
    expect(screen.getByRole("button", { name: "还原" })).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "收起侧栏 (Ctrl+B)" }));
    expect(screen.getByRole("button", { name: "展开侧栏 (Ctrl+B)" })).toBeTruthy();
  });

  it.each([
    ["macos", "traffic lights", false],
    ["windows", "buttons", true],
    ["freebsd", "buttons", true],
    [null, "buttons", true],
  ] as const)("platform %s draws the %s", async (name, _what, square) => {
    platformName.value = name === null ? Promise.reject(new Error("no os service")) : Promise.resolve(name);
    vi.resetModules();
    const { TitleBar: Fresh } = await import("./title_bar");
    render(<Fresh minimal />);
    await act(async () => undefined);
    const close = screen.getByRole("button", { name: "关闭" });
    expect(close.className.includes("w-11")).toBe(square);
    expect(screen.queryByTestId("sidebar-toggle")).toBeNull();
  });
});
