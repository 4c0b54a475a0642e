import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, describe, expect, it } from "vitest";
import { getOutputStyleRegistry, OUTPUT_STYLE_STORAGE_KEY, resetOutputStyleRegistryForTests } from "../../engine/prompt/output_styles";
import { OutputStyleSettings } from "./output_style_settings";

afterEach(() => {
  cleanup();
  localStorage.clear();
  resetOutputStyleRegistryForTests();
});

const button = (name: string) => screen.getByRole("button", { name: new RegExp(`^${name}`) });

describe("OutputStyleSettings", () => {
  it("lists the styles, marks the active one, and switches on a click", () => {
    getOutputStyleRegistry().replacePluginStyles([{ name: "acme:terse", description: "极简回答", body: "## 极简", source: "acme" }]);
    render(<OutputStyleSettings />);
    expect(screen.getByText("输出风格")).toBeTruthy();
    expect(screen.getByText("切换 assistant 的 prompt 段。装含 outputStyles 的 plugin 后会出现在列表里。")).toBeTruthy();

    const builtin = button("default");
    expect(builtin.getAttribute("aria-pressed")).toBe("true");
    expect(within(builtin).getByText("激活")).toBeTruthy();
    expect(within(builtin).getByText("YQ 默认输出风格 — 信息密度高、不啰嗦。")).toBeTruthy();
    expect(within(builtin).queryByText("<builtin>")).toBeNull();
    const plugin = button("acme:terse");
    expect(plugin.getAttribute("aria-pressed")).toBe("false");
    expect(within(plugin).getByText("acme")).toBeTruthy();
    expect(within(plugin).queryByText("激活")).toBeNull();

    fireEvent.click(plugin);
    expect(button("acme:terse").getAttribute("aria-pressed")).toBe("true");
    expect(within(button("acme:terse")).getByText("激活")).toBeTruthy();
    expect(button("default").getAttribute("aria-pressed")).toBe("false");
    expect(localStorage.getItem(OUTPUT_STYLE_STORAGE_KEY)).toBe("acme:terse");
    expect(getOutputStyleRegistry().getActive().body).toBe("## 极简");
  });

  it("follows changes made elsewhere", () => {
    render(<OutputStyleSettings />);
    expect(screen.getAllByRole("button")).toHaveLength(1);
    act(() => getOutputStyleRegistry().replacePluginStyles([{ name: "p:x", description: "x", body: "x", source: "p" }]));
    expect(screen.getAllByRole("button")).toHaveLength(2);
    act(() => getOutputStyleRegistry().setActiveByName("p:x"));
    expect(button("p:x").getAttribute("aria-pressed")).toBe("true");
  });
});
