import { act, cleanup, fireEvent, render, screen, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { FakeSystemTheme } from "../test/fake_system_theme";
import { getAuthState, setAuthState, type AuthUser } from "./auth";
import { ACCESS_TOKEN_KEY, REFRESH_TOKEN_KEY } from "./auth/token_store";
import { dismissToast, getToasts } from "./kit";
import { getOnboardingFlags, subscribeOnboarding, TOUR_SEEN_KEY, WELCOME_SEEN_KEY } from "./onboarding_flags";
import { PersonalSettings } from "./personal_settings";
import { getThemeChoice, initTheme } from "./theme_store";

// One fake for the file: the theme store keeps the first query it made for the page's life.
const system = new FakeSystemTheme();

const user = (fields: Partial<AuthUser> = {}): AuthUser => ({
  id: "u1",
  phone: "13812345678",
  nickname: "小云",
  organizationId: null,
  createdAt: "2024-01-01",
  lastLoginAt: null,
  ...fields,
});

function signInAs(u: AuthUser) {
  act(() => setAuthState({ kind: "authenticated", user: u }));
}

beforeEach(() => {
  system.install().dark = false;
  localStorage.clear();
  initTheme();
  for (const t of getToasts()) dismissToast(t.id);
});

afterEach(() => {
  cleanup();
  setAuthState({ kind: "unknown" });
  document.documentElement.classList.remove("dark");
});

const themeButton = (label: string) => screen.getByRole("button", { name: label });
const pressed = () => screen.getAllByRole("button", { pressed: true }).map((b) => b.textContent);

describe("PersonalSettings", () => {
  it.each([{ kind: "unknown" as const }, { kind: "unauthenticated" as const }])("renders nothing while $kind", (state) => {
    setAuthState(state);
    const { container } = render(<PersonalSettings />);
    expect(container.innerHTML).toBe("");
  });

  it.each([
    // nickname, badge, name shown
    ["小云", "小", "小云"],
    [null, "1", "未设昵称"],
    ["", "1", "未设昵称"],
    ["😀笑", "😀", "😀笑"],
  ])("with the nickname %j shows the badge %j and the name %j, the phone masked", (nickname, badge, name) => {
    signInAs(user({ nickname }));
    render(<PersonalSettings />);
    expect(screen.getByText("个人")).toBeTruthy();
    expect(screen.getByTestId("personal-badge").textContent).toBe(badge);
    expect(screen.getByText(name)).toBeTruthy();
    const phone = screen.getByText("138****5678");
    expect(phone.className).toContain("font-mono");
  });

  it("appears when the user signs in and disappears on sign-out from elsewhere", () => {
    setAuthState({ kind: "unauthenticated" });
    const { container } = render(<PersonalSettings />);
    expect(container.innerHTML).toBe("");
    signInAs(user());
    expect(screen.getByText("小云")).toBeTruthy();
    act(() => setAuthState({ kind: "unauthenticated" }));
    expect(container.innerHTML).toBe("");
  });

  it.each([false, true])("highlights the resolved theme when shown (system dark=%s) and stores the chosen one", (dark) => {
    system.dark = dark;
    initTheme();
    signInAs(user());
    render(<PersonalSettings />);
    expect(screen.queryByRole("button", { name: "跟随系统" })).toBeNull();
    expect(pressed()).toEqual([dark ? "深色" : "浅色"]);
    expect(getThemeChoice()).toBe("system");

    fireEvent.click(themeButton(dark ? "浅色" : "深色"));
    expect(getThemeChoice()).toBe(dark ? "light" : "dark");
    expect(localStorage.getItem("kelvro.theme")).toBe(dark ? "light" : "dark");
    expect(document.documentElement.classList.contains("dark")).toBe(!dark);
    expect(pressed()).toEqual([dark ? "浅色" : "深色"]);
  });

  it("keeps the highlight when the theme cannot be stored", () => {
    signInAs(user());
    render(<PersonalSettings />);
    const error = vi.spyOn(console, "error").mockImplementation(() => undefined);
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new Error("quota");
    });
    fireEvent.click(themeButton("深色"));
    expect(pressed()).toEqual(["浅色"]);
    expect(getThemeChoice()).toBe("system");
    expect(error).toHaveBeenCalled();
  });

  it("resets both onboarding flags, tells their subscribers and confirms with a toast", () => {
    localStorage.setItem(WELCOME_SEEN_KEY, "1");
    localStorage.setItem(TOUR_SEEN_KEY, "1");
    const listener = vi.fn();
    const off = subscribeOnboarding(listener);
    signInAs(user());
    render(<PersonalSettings />);
    expect(screen.getByText("重看欢迎页 + 交互式 tour")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "重看引导" }));
    expect(getOnboardingFlags()).toMatchObject({ welcomeSeen: false, tourSeen: false });
    expect(listener).toHaveBeenCalledTimes(1);
    expect(getToasts().map((t) => [t.level, t.message])).toEqual([["success", "引导已重置，关掉设置回到主界面可看欢迎页"]]);
    off();
  });

  it("signs out only after the confirmation", async () => {
    localStorage.setItem(ACCESS_TOKEN_KEY, "access");
    signInAs(user());
    const { container } = render(<PersonalSettings />);
    expect(screen.getByText("清除本机 token,下次启动需重新登录")).toBeTruthy();

    fireEvent.click(screen.getByRole("button", { name: "退出" }));
    let dialog = screen.getByRole("dialog");
    expect(within(dialog).getByText("确认退出登录?")).toBeTruthy();
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(getAuthState().kind).toBe("authenticated");

    fireEvent.click(screen.getByRole("button", { name: "退出" }));
    dialog = screen.getByRole("dialog");
    fireEvent.keyDown(document, { key: "Escape" });
    expect(screen.queryByRole("dialog")).toBeNull();
    expect(getAuthState().kind).toBe("authenticated");

    fireEvent.click(screen.getByRole("button", { name: "退出" }));
    dialog = screen.getByRole("dialog");
    await act(async () => {
      fireEvent.click(within(dialog).getByRole("button", { name: "退出" }));
    });
    expect(getAuthState().kind).toBe("unauthenticated");
    expect(localStorage.getItem(ACCESS_TOKEN_KEY)).toBeNull();
    expect(localStorage.getItem(REFRESH_TOKEN_KEY)).toBeNull();
    expect(container.innerHTML).toBe("");
  });
});
