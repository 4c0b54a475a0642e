import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const tests = vi.hoisted(() => ({ testLspServer: vi.fn() }));
vi.mock("./overrides", async (original) => ({ ...(await original<typeof import("./overrides")>()), testLspServer: tests.testLspServer }));

const { LspSettings } = await import("./lsp_settings");
const { LSP_OVERRIDES_KEY } = await import("./overrides");

afterEach(() => {
  cleanup();
  localStorage.clear();
});

const row = (id: string) => within(screen.getByTestId(`lsp-row-${id}`));
const stored = () => JSON.parse(localStorage.getItem(LSP_OVERRIDES_KEY) ?? "{}") as unknown;

describe("LspSettings", () => {
  it("shows the four servers with their programs, a blank-only program as the default", () => {
    localStorage.setItem(LSP_OVERRIDES_KEY, JSON.stringify({ python: { program: " /opt/pyls " }, go: { program: "   " } }));
    render(<LspSettings />);
    expect(screen.getByText("代码语义分析（hover / 定义跳转 / 错误检查）。需要先在系统装对应 server。")).toBeTruthy();
    expect(screen.getAllByTestId(/^lsp-row-/).map((el) => el.dataset.testid)).toEqual(["lsp-row-typescript", "lsp-row-python", "lsp-row-rust", "lsp-row-go"]);
    expect(row("python").getByText("program: /opt/pyls（自定义）")).toBeTruthy();
    expect(row("go").getByText("program: gopls（默认）")).toBeTruthy();
    expect(row("rust").getByRole("textbox").getAttribute("placeholder")).toBe("rust-analyzer");
  });

  it("stores a typed program as typed, switches a server off and on, and resets it", () => {
    render(<LspSettings />);
    fireEvent.change(row("go").getByRole("textbox"), { target: { value: " my-gopls " } });
    expect(stored()).toEqual({ go: { program: " my-gopls " } });
    expect(row("go").getByText("program:  my-gopls （自定义）", { normalizer: (s) => s })).toBeTruthy();

    fireEvent.click(row("go").getByLabelText("启用"));
    expect(stored()).toEqual({ go: { program: " my-gopls ", disabled: true } });
    expect(row("go").getByText("已禁用")).toBeTruthy();
    expect(row("go").getByRole("textbox").hasAttribute("readonly")).toBe(true);
    expect(row("go").getByRole<HTMLButtonElement>("button", { name: /测试连接/ }).disabled).toBe(true);
    expect(row("go").queryByText("重置为默认")).toBeNull();
    expect(row("go").queryByText(/未装？/)).toBeNull();

    fireEvent.click(row("go").getByLabelText("启用"));
    expect(stored()).toEqual({ go: { program: " my-gopls " } });
    fireEvent.click(row("go").getByRole("button", { name: "重置为默认" }));
    expect(stored()).toEqual({});
    expect(row("go").getByText("program: gopls（默认）")).toBeTruthy();

    fireEvent.change(row("rust").getByRole("textbox"), { target: { value: "ra" } });
    fireEvent.change(row("rust").getByRole("textbox"), { target: { value: "" } });
    expect(stored()).toEqual({});
  });

  it("tests a row: busy while it runs, then the badge and the message; a change clears it", async () => {
    let finish: (r: { ok: boolean; error?: string }) => void = () => {};
    tests.testLspServer.mockImplementation(() => new Promise((resolve) => (finish = resolve)));
    render(<LspSettings />);
    fireEvent.click(row("rust").getByRole("button", { name: /测试连接/ }));
    expect(row("rust").getByRole("button", { name: /测试中…/ }).hasAttribute("disabled")).toBe(true);
    await act(async () => finish({ ok: false, error: "server 启动失败：LSP server spawn 失败(x): No such file" }));
    expect(row("rust").getByText("✗")).toBeTruthy();
    expect(row("rust").getByText("server 启动失败：LSP server spawn 失败(x): No such file")).toBeTruthy();
    expect(row("rust").queryByText(/未装？/)).toBeNull();
    fireEvent.change(row("rust").getByRole("textbox"), { target: { value: "clangd" } });
    expect(row("rust").queryByText("✗")).toBeNull();

    tests.testLspServer.mockResolvedValue({ ok: true });
    await act(async () => fireEvent.click(row("rust").getByRole("button", { name: /测试连接/ })));
    expect(row("rust").getByText("✓")).toBeTruthy();
    expect(tests.testLspServer).toHaveBeenLastCalledWith("rust");
  });
});
