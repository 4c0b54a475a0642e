import { act, cleanup, render } from "@testing-library/react";
import { afterEach, expect, it, vi } from "vitest";

const invoke = vi.fn(async (cmd: string) => {
  if (cmd === "system_python_probe") return { found: true, version: "Python 3.11.2", executable: "python3" };
  throw `unexpected command ${cmd}`;
});
vi.mock("../../platform/ipc", () => ({ invoke }));

const { resetSharedServicesForTests } = await import("../../engine/shared_services");
const { registerRuntimeManager } = await import("../../provision/runtime_manager");
const { RuntimeSection } = await import("./runtime_section");

afterEach(cleanup);

it("the section holds the uv, sidecar and system Python cards in that order", async () => {
  resetSharedServicesForTests();
  registerRuntimeManager(async () => ({ uvAvailable: true, uvVersion: "uv 0.5.1", uvxAvailable: true, uvxVersion: "uvx 0.5.1" }));
  render(<RuntimeSection />);
  await act(async () => {});
  const titles = [...document.querySelectorAll("section h2")].map((h) => h.textContent);
  expect(titles).toEqual(["uv 运行时", "Python sidecar", "系统 Python"]);
});
