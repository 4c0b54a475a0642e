import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { isTourSeen, isWelcomeSeen, resetOnboarding, TOUR_SEEN_KEY, WELCOME_SEEN_KEY } from "../onboarding_flags";
import { OnboardingTour } from "./tour";
import { OnboardingWelcome } from "./welcome";
import { placeTourCard } from "./place_tour_card";

const rect = (left: number, top: number, width: number, height: number) => ({ left, top, width, height, right: left + width, bottom: top + height });
const VIEW = { width: 1200, height: 800 };

describe("placeTourCard", () => {
  it.each([
    ["bottom", rect(500, 100, 100, 40), VIEW, { x: 410, y: 152 }],
    ["top", rect(500, 400, 100, 40), VIEW, { x: 410, y: 248 }],
    ["right", rect(10, 100, 200, 40), VIEW, { x: 222, y: 50 }],
    ["left", rect(800, 300, 100, 40), VIEW, { x: 508, y: 250 }],
    ["none", null, VIEW, { x: 460, y: 300 }],
    // Narrower than 280 + 2 × 12: the left edge stays at 12.
    ["right", rect(10, 100, 200, 40), { width: 300, height: 800 }, { x: 12, y: 50 }],
    ["bottom", rect(500, 760, 100, 40), VIEW, { x: 410, y: 648 }],
    // Too small for the card either way: the lower bounds win.
    ["left", rect(0, 0, 10, 10), { width: 100, height: 100 }, { x: 12, y: 12 }],
  ] as const)("%s of %j in %j", (placement, target, view, corner) => {
    expect(placeTourCard(target, placement === "none" ? "bottom" : placement, view)).toEqual(corner);
  });
});

describe("the welcome and the tour", () => {
  beforeEach(() => localStorage.clear());
  afterEach(() => {
    cleanup();
    vi.restoreAllMocks();
  });

  it("跳过引导 sets both flags, 开始体验 only the welcome's and starts the tour", () => {
    const onClose = vi.fn();
    const onStartTour = vi.fn();
    render(<OnboardingWelcome onClose={onClose} onStartTour={onStartTour} />);
    expect(screen.getByRole("heading").textContent).toBe("欢迎使用云雀阁AI");
    expect(screen.getAllByRole("listitem").map((li) => li.textContent)).toHaveLength(4);
    fireEvent.keyDown(document, { key: "Escape" });
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.click(screen.getByRole("button", { name: "跳过引导" }));
    expect([isWelcomeSeen(), isTourSeen(), onClose.mock.calls.length, onStartTour.mock.calls.length]).toEqual([true, true, 1, 0]);
    cleanup();
    localStorage.clear();

    render(<OnboardingWelcome onClose={onClose} onStartTour={onStartTour} />);
    fireEvent.click(screen.getByRole("button", { name: /开始体验/ }));
    expect([isWelcomeSeen(), isTourSeen(), onClose.mock.calls.length, onStartTour.mock.calls.length]).toEqual([true, false, 2, 1]);
  });

  it("the tour counts its steps and sets its flag at the end; without a target the whole window is dimmed", () => {
    const onClose = vi.fn();
    render(<OnboardingTour onClose={onClose} />);
    expect(screen.getByTestId("tour-card").textContent).toContain("1 / 3");
    expect(screen.getByTestId("tour-dim")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: "下一步" }));
    fireEvent.click(screen.getByRole("button", { name: "下一步" }));
    expect(screen.getByTestId("tour-card").textContent).toContain("3 / 3");
    expect(isTourSeen()).toBe(false);
    fireEvent.click(screen.getByRole("button", { name: "完成" }));
    expect(isTourSeen()).toBe(true);
    expect(onClose).toHaveBeenCalledTimes(1);
  });

  it("a local storage that refuses writes still lets the buttons close", () => {
    vi.spyOn(Storage.prototype, "setItem").mockImplementation(() => {
      throw new DOMException("quota", "QuotaExceededError");
    });
    const onClose = vi.fn();
    render(<OnboardingWelcome onClose={onClose} onStartTour={() => undefined} />);
    fireEvent.click(screen.getByRole("button", { name: "跳过引导" }));
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(localStorage.getItem(WELCOME_SEEN_KEY)).toBeNull();
  });

  it("a reset clears both flags", () => {
    localStorage.setItem(WELCOME_SEEN_KEY, "1");
    localStorage.setItem(TOUR_SEEN_KEY, "1");
    act(() => resetOnboarding());
    expect([isWelcomeSeen(), isTourSeen()]).toEqual([false, false]);
  });
});

describe("placeTourCard with the card's measured size", () => {
  const card = { width: 280, height: 190 };
  it.each([
    // A card in the sidebar's corner that is taller than first assumed stays in the window.
    ["right", rect(0, 740, 240, 40), { width: 1280, height: 800 }, { x: 252, y: 598 }],
    // Above the composer: the card's lower edge is 12 px clear of it, not over it.
    ["top", rect(300, 620, 880, 160), { width: 1280, height: 800 }, { x: 600, y: 418 }],
  ] as const)("%s of %j in %j", (placement, target, view, corner) => {
    const at = placeTourCard(target, placement, view, card);
    expect(at).toEqual(corner);
    expect(at.y + card.height).toBeLessThanOrEqual(view.height - 12);
  });
});
