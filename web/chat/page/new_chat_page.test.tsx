import { act, cleanup, fireEvent, render, screen } from "@testing-library/react";
import { afterEach, describe, expect, it, vi } from "vitest";

const h = vi.hoisted(() => ({ answer: null as null | ((path: string | null) => void) }));

vi.mock("../../platform", () => ({
  dialog: {
    open: () =>
      new Promise<string | null>((resolve) => {
        h.answer = resolve;
      }),
  },
}));

const { WorkdirChooser } = await import("./new_chat_page");

afterEach(cleanup);

const conversation = (id: string, workdirPath: string | null) => ({ id, title: id, createdAt: 1, updatedAt: 2, workdirPath });

describe("the working-folder chooser", () => {
  it("names each recent folder's full path in its tooltip", () => {
    render(
      <WorkdirChooser
        pendingWorkdir="/home/me/elsewhere/deep/folder"
        conversations={[conversation("a", "/home/me/projects/alpha"), conversation("b", "/srv/work/alpha")]}
        onChoose={() => undefined}
      />,
    );
    fireEvent.click(screen.getByRole("button", { name: /工作目录:/ }));
    const titled = screen.getAllByRole("menuitem").map((item) => [item.textContent, item.getAttribute("title")]);
    expect(titled).toContainEqual(["alpha (projects)", "/home/me/projects/alpha"]);
    expect(titled).toContainEqual(["alpha (work)", "/srv/work/alpha"]);
    expect(titled).toContainEqual(["/home/me/elsewhere/deep/folder", "/home/me/elsewhere/deep/folder"]);
  });

  it("shows 选择中... on its button while the system's folder dialog is open, which the closed menu cannot", async () => {
    const onChoose = vi.fn();
    render(<WorkdirChooser pendingWorkdir={undefined} conversations={[]} onChoose={onChoose} />);
    const button = screen.getByRole("button", { name: /工作目录:/ });
    fireEvent.click(button);
    fireEvent.click(screen.getByRole("menuitem", { name: "选系统文件夹..." }));
    expect(screen.queryByTestId("context-menu")).toBeNull();
    expect(button.textContent).toContain("选择中...");
    expect(button.getAttribute("aria-busy")).toBe("true");
    // Pressed again meanwhile: no second menu.
    fireEvent.click(button);
    expect(screen.queryByTestId("context-menu")).toBeNull();
    await act(async () => h.answer?.("/home/me/picked"));
    expect(onChoose).toHaveBeenCalledWith("/home/me/picked");
    expect(button.textContent).not.toContain("选择中...");
  });
});
