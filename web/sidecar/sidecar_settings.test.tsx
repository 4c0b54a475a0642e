import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { registerSharedService, resetSharedServicesForTests, startFirstTurnServices } from "../engine/shared_services";
import { SidecarManager } from "./manager";
import { MANAGER_POLL_MS, SidecarSettings } from "./sidecar_settings";

const LAZY = "sidecar 还未启动 — 在 chat 里发起第一条对话会自动 lazy 启动。";

function managerWith(fields: Partial<SidecarManager>): SidecarManager {
  const manager = new SidecarManager({ getLocations: () => new Promise(() => {}) });
  Object.assign(manager, fields);
  return manager;
}

const restartButton = () => screen.queryByRole("button", { name: "重启" });

beforeEach(() => {
  resetSharedServicesForTests();
  vi.useFakeTimers();
});
afterEach(() => {
  cleanup();
  vi.useRealTimers();
  resetSharedServicesForTests();
});

describe("SidecarSettings", () => {
  it("shows the lazy text without a button before the chat module made the manager, then its rows", () => {
    render(<SidecarSettings />);
    expect(screen.getByText("Python sidecar")).toBeTruthy();
    expect(screen.getByText(LAZY)).toBeTruthy();
    expect(restartButton()).toBeNull();

    registerSharedService("sidecarManager", () => managerWith({}));
    act(() => {
      vi.advanceTimersByTime(MANAGER_POLL_MS);
    });
    // Made only at the first turn: still nothing.
    expect(screen.getByText(LAZY)).toBeTruthy();

    startFirstTurnServices();
    act(() => {
      vi.advanceTimersByTime(MANAGER_POLL_MS);
    });
    expect(screen.queryByText(LAZY)).toBeNull();
    expect(screen.getByText("stopped")).toBeTruthy();
    expect(screen.getByText("已注册工具数").parentElement?.parentElement?.textContent).toContain("0");
    expect(restartButton()).toBeTruthy();
    expect(screen.queryByText("上次启动")).toBeNull();
    expect(screen.queryByText("累计重启")).toBeNull();
  });

  it("follows the manager: start time, restarts, the failure, and no restart while starting", () => {
    const manager = managerWith({ status: "starting" });
    registerSharedService("sidecarManager", () => manager);
    startFirstTurnServices();
    render(<SidecarSettings />);
    expect(screen.getByText("starting")).toBeTruthy();
    expect((restartButton() as HTMLButtonElement).disabled).toBe(true);

    act(() => {
      Object.assign(manager, { status: "failed", restartCount: 3, failureReason: "连续 3 次启动失败,最后一次:boom", lastStartedAt: new Date(2026, 0, 1, 8, 5, 9).getTime() });
      manager.notify();
    });
    expect(screen.getByText("failed")).toBeTruthy();
    expect(screen.getByText("08:05:09")).toBeTruthy();
    expect(screen.getByText("累计重启")).toBeTruthy();
    expect(screen.getByText("连续 3 次启动失败,最后一次:boom")).toBeTruthy();
    expect((restartButton() as HTMLButtonElement).disabled).toBe(false);
  });

  it("the button restarts the manager and is disabled while it runs", async () => {
    const manager = managerWith({ status: "stopped" });
    let finish!: (running: boolean) => void;
    const restart = vi.spyOn(manager, "restart").mockImplementation(() => new Promise((resolve) => (finish = resolve)));
    registerSharedService("sidecarManager", () => manager);
    startFirstTurnServices();
    render(<SidecarSettings />);
    fireEvent.click(restartButton()!);
    expect(restart).toHaveBeenCalledTimes(1);
    expect((restartButton() as HTMLButtonElement).disabled).toBe(true);
    await act(async () => finish(false));
    expect((restartButton() as HTMLButtonElement).disabled).toBe(false);
  });
});
