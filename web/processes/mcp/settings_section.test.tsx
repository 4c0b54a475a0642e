// The MCP settings section over a registry whose handles never reach a host: the empty text,
// the rows, the toggle's action per status, live updates and the reload button.
import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";
import { McpServerHandle, type McpServerStatus } from "./handle";
import { McpRegistry } from "./registry";
import { McpSettingsSection, type McpSettingsServices } from "./settings_section";

afterEach(cleanup);

function setup(handles: McpServerHandle[] = []) {
  const registry = new McpRegistry();
  vi.spyOn(registry, "list").mockImplementation(() => [...handles]);
  const services: McpSettingsServices = {
    registry: () => registry,
    reload: vi.fn(() => Promise.resolve()),
    configFilePath: () => Promise.resolve("/data/mcp.json"),
    reveal: vi.fn(() => Promise.resolve()),
  };
  render(<McpSettingsSection services={services} />);
  return { registry, services };
}

function handleIn(status: McpServerStatus, extra: Partial<McpServerHandle> = {}) {
  const h = new McpServerHandle({ config: { name: `s-${status}`, command: "uvx", args: ["a", "b"], disabled: false } });
  h.status = status;
  const start = vi.spyOn(h, "start").mockImplementation(() => Promise.resolve());
  const setDisabled = vi.spyOn(h, "setDisabled").mockImplementation((flag) => {
    h.status = flag ? "disabled" : "pending";
    return Promise.resolve();
  });
  Object.assign(h, extra);
  return { h, start, setDisabled };
}

describe("the MCP settings section", () => {
  it("says how to add a server when there is none, and reveals and reloads mcp.json", async () => {
    const { services } = setup();
    expect(screen.getByText(/^还没有配置 MCP server。AI 也能用 install_mcp_server/)).toBeTruthy();
    fireEvent.click(screen.getByTitle("在文件管理器中显示 mcp.json"));
    await vi.waitFor(() => expect(services.reveal).toHaveBeenCalledWith("/data/mcp.json"));
    fireEvent.click(screen.getByTitle("重新加载 mcp.json"));
    await vi.waitFor(() => expect(services.reload).toHaveBeenCalledTimes(1));
  });

  it("shows status, tool count, command and error of each row", () => {
    const withTools = handleIn("connected").h;
    withTools.tools = [1, 2, 3].map((i) => ({ name: `t${i}`, description: "", inputSchema: {}, annotations: {} }));
    const failed = handleIn("failed", { errorMessage: "spawn 失败:No such file" }).h;
    setup([withTools, failed]);
    const rows = screen.getAllByTestId("mcp-server");
    expect(within(rows[0]!).getByText("connected")).toBeTruthy();
    expect(within(rows[0]!).getByText("3 tools")).toBeTruthy();
    expect(within(rows[0]!).getByText("uvx a b")).toBeTruthy();
    expect(within(rows[1]!).queryByText(/tools$/)).toBeNull();
    expect(within(rows[1]!).getByText("spawn 失败:No such file")).toBeTruthy();
    expect(within(rows[1]!).getByRole("button", { name: "停用" })).toBeTruthy();
  });

  it.each<[McpServerStatus, string, (m: ReturnType<typeof handleIn>) => void]>([
    ["disabled", "启用", (m) => {
      expect(m.setDisabled).toHaveBeenCalledWith(false);
      expect(m.start).toHaveBeenCalledTimes(1);
    }],
    ["connected", "停用", (m) => {
      expect(m.setDisabled).toHaveBeenCalledWith(true);
      expect(m.start).not.toHaveBeenCalled();
    }],
    ["pending", "停用", (m) => expect(m.setDisabled).toHaveBeenCalledWith(true)],
    ["failed", "停用", (m) => {
      expect(m.setDisabled).not.toHaveBeenCalled();
      expect(m.start).toHaveBeenCalledTimes(1);
    }],
  ])("presses the toggle of a %s server (%s)", async (status, label, check) => {
    const made = handleIn(status);
    setup([made.h]);
    fireEvent.click(screen.getByRole("button", { name: label }));
    await vi.waitFor(() => check(made));
  });

  it("redraws the rows on each change notice", () => {
    const { h } = handleIn("pending");
    const { registry } = setup([h]);
    expect(screen.getByText("pending")).toBeTruthy();
    h.status = "connected";
    act(() => registry.notifyChanged());
    expect(screen.getByText("connected")).toBeTruthy();
  });
});
