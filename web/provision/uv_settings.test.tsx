import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";

let python: () => Promise<unknown> = async () => ({ found: true, version: "Python 3.11.2", executable: "python3" });
const invoke = vi.fn(async (cmd: string) => {
  if (cmd === "system_python_probe") return python();
  throw `unexpected command ${cmd}`;
});
vi.mock("../platform/ipc", () => ({ invoke }));

const { resetSharedServicesForTests } = await import("../engine/shared_services");
const { registerRuntimeManager, getRuntimeManager } = await import("./runtime_manager");
const { resetSystemPythonProbeForTests } = await import("./system_python_probe");
const { SystemPythonSettings, UvCard, UV_INSTALL_GUIDE_URL, PYTHON_DOWNLOAD_URL } = await import("./uv_settings");

type UvAnswer = { uvAvailable: boolean; uvVersion: string | null; uvxAvailable: boolean; uvxVersion: string | null };
let uv: () => Promise<UvAnswer>;

const card = (title: string) => screen.getByText(title).closest("section")!;

beforeEach(() => {
  resetSharedServicesForTests();
  resetSystemPythonProbeForTests();
  invoke.mockClear();
  uv = async () => ({ uvAvailable: true, uvVersion: "uv 0.5.1", uvxAvailable: true, uvxVersion: "uvx 0.5.1" });
  registerRuntimeManager(() => uv());
});
afterEach(cleanup);

describe("the uv card", () => {
  it("starts unknown with a neutral badge and no link, and 重新探测 makes it ready with the version", async () => {
    render(<UvCard />);
    const status = screen.getByTestId("uv-status");
    expect(within(status).getByText("unknown").className).toContain("bg-muted");
    expect(screen.queryByText("uv 官方安装指引")).toBeNull();
    await act(async () => fireEvent.click(within(card("uv 运行时")).getByRole("button", { name: "重新探测" })));
    expect(within(status).getByText("ready").className).toContain("text-success");
    expect(within(status).getByText("uv 0.5.1")).toBeTruthy();
  });

  it("a missing uv links to the guide in a new browsing context; a failed probe shows its reason", async () => {
    uv = async () => ({ uvAvailable: true, uvVersion: "uv 0.5.1", uvxAvailable: false, uvxVersion: null });
    render(<UvCard />);
    await act(() => getRuntimeManager().refreshStatus());
    expect(within(screen.getByTestId("uv-status")).getByText("missing").className).toContain("text-warning");
    const link = screen.getByRole("link", { name: "uv 官方安装指引" });
    expect([link.getAttribute("href"), link.getAttribute("target"), link.getAttribute("rel")]).toEqual([UV_INSTALL_GUIDE_URL, "_blank", "noreferrer"]);

    uv = () => Promise.reject("Command check_uv_version not found");
    await act(() => getRuntimeManager().refreshStatus());
    expect(screen.getByText("Command check_uv_version not found")).toBeTruthy();
  });
});

describe("the system Python card", () => {
  it("shows a found interpreter; opening it again within 30 s asks the host nothing, 重新探测 asks again", async () => {
    const first = render(<SystemPythonSettings />);
    expect(await screen.findByText("已检测到")).toBeTruthy();
    expect(screen.getByText("Python 3.11.2")).toBeTruthy();
    expect(screen.getByText("python3")).toBeTruthy();
    expect(screen.queryByText(/未在系统 PATH/)).toBeNull();
    first.unmount();

    render(<SystemPythonSettings />);
    expect(screen.getByText("已检测到")).toBeTruthy();
    await act(async () => {});
    expect(invoke).toHaveBeenCalledTimes(1);
    python = async () => ({ found: false, version: null, executable: null });
    await act(async () => fireEvent.click(screen.getByRole("button", { name: "重新探测" })));
    expect(invoke).toHaveBeenCalledTimes(2);
    expect(screen.getByText("未检测到")).toBeTruthy();
    expect(screen.queryByText("可执行命令")).toBeNull();
    expect(screen.getByText(/未在系统 PATH 找到 python \/ python3/)).toBeTruthy();
    expect(screen.getByRole("link", { name: "python.org 下载" }).getAttribute("href")).toBe(PYTHON_DOWNLOAD_URL);
    expect(screen.getByText("brew install python")).toBeTruthy();
    expect(screen.getByText("装完点上方「重新探测」即可。")).toBeTruthy();
  });
});
