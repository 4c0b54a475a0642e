import { cleanup, fireEvent, render, screen } from "@testing-library/react";
import { Inbox } from "lucide-react";
import { afterEach, expect, it, vi } from "vitest";
import { EmptyState } from "./empty_state";

afterEach(cleanup);

it.each<["full" | "inline", string]>([
  ["full", "h-14"],
  ["inline", "h-8"],
])("draws a %s placeholder with its icon size, hint and primary action", (size, iconClass) => {
  const onClick = vi.fn();
  const { container } = render(<EmptyState icon={Inbox} title="暂无内容" hint="稍后再来" action={{ label: "新建", onClick }} size={size} />);
  expect(screen.getByTestId("empty-state").dataset.size).toBe(size);
  expect(container.querySelector("svg")!.getAttribute("class")).toContain(iconClass);
  expect(screen.getByText("暂无内容")).toBeTruthy();
  expect(screen.getByText("稍后再来")).toBeTruthy();
  const button = screen.getByRole("button", { name: "新建" });
  expect(button.className).toContain("bg-primary");
  fireEvent.click(button);
  expect(onClick).toHaveBeenCalledTimes(1);
});

it("leaves out the hint and the button when not given, and defaults to full", () => {
  render(<EmptyState icon={Inbox} title="空" />);
  expect(screen.getByTestId("empty-state").dataset.size).toBe("full");
  expect(screen.queryByRole("button")).toBeNull();
  expect(screen.getByTestId("empty-state").querySelector("p")).toBeNull();
});
