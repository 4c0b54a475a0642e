// The block views in a real browser, in both themes: a whole exchange with a folded
// group, a failed call opened, a diff card and the full-window image layer.
import "../../shell/styles.css";
import { cleanup, fireEvent, render, screen, waitFor } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { page, userEvent } from "vitest/browser";
import { formatDiffPayload } from "../../tools/files/diff_payload";
import { registerMcpToolHint } from "../../processes/mcp";
import { ErrorBlock, NoticeBlock, TextBlock, ThinkingBlock, ToolCallBlock, UserBlock, type Block } from "../blocks";
import { BlockView } from "./block_view";
import { groupToolCalls } from "./grouping";
import { ToolGroupCard } from "./tool_group_card";

const ARTIFACTS = "../../e2e/artifacts";
const WAIT = { timeout: 20_000 };

/** A 480×320 picture with a gradient and a circle, as base64 PNG. */
function picture(): string {
  const canvas = document.createElement("canvas");
  canvas.width = 480;
  canvas.height = 320;
  const g = canvas.getContext("2d") as CanvasRenderingContext2D;
  const fill = g.createLinearGradient(0, 0, 480, 320);
  fill.addColorStop(0, "#1e66f5");
  fill.addColorStop(1, "#f59e0b");
  g.fillStyle = fill;
  g.fillRect(0, 0, 480, 320);
  g.fillStyle = "#ffffff";
  g.beginPath();
  g.arc(240, 160, 90, 0, Math.PI * 2);
  g.fill();
  return canvas.toDataURL("image/png").slice("data:image/png;base64,".length);
}

const PNG = picture();

beforeEach(() => {
  vi.spyOn(console, "warn").mockImplementation(() => undefined);
});

afterEach(() => {
  cleanup();
  document.documentElement.classList.remove("dark");
});

function call(id: string, name: string, args: unknown, result?: string, isError = false): ToolCallBlock {
  const block = new ToolCallBlock(id, name);
  block.appendArguments(JSON.stringify(args));
  block.markInputComplete();
  block.markExecutionStarted();
  if (result !== undefined) block.markResult(result, isError);
  return block;
}

function exchange(): Block[] {
  let now = 0;
  const thinking = new ThinkingBlock(() => now);
  thinking.append("先读一下配置文件。然后搜索用到它的地方");
  now = 1234;
  thinking.markComplete();
  const answer = new TextBlock();
  answer.append("改好了。面积公式 \\(S = \\pi r^2\\),并且:\n\n\\[E = mc^2\\]\n\n- 读取了 `config.ts`\n- 修改了一行");
  answer.markComplete();
  const edit = call(
    "tu_edit",
    "edit_file",
    { path: "src/config.ts" },
    `已修改 src/config.ts\n\n${formatDiffPayload({
      filePath: "src/config.ts",
      status: "update",
      hunks: [
        {
          oldStart: 4,
          oldLines: 4,
          newStart: 4,
          newLines: 4,
          lines: [" export const config = {", "-  port: 8080,", "+  port: 9090,", "   debug: false,", " };"],
        },
      ],
      addCount: 1,
      delCount: 1,
    })}`,
  );
  const failed = call("tu_fail", "write_file", { path: "/etc/hosts", content: "x" }, "权限不足: /etc/hosts\n  at write (fs.ts:10)", true);
  const running = call("tu_run", "py__excel_write", { path: "报表.xlsx" });
  running.consumeProgress({ phase: "exec_start" });
  running.consumeProgress({ phase: "stdout", text: "写入 Sheet1 第 120 行\n" });
  const image = call("tu_img", "generate_image", { prompt: "一只猫" }, '{"success":true}');
  image.resultImages = [{ mediaType: "image/png", data: PNG }];
  return [
    new UserBlock("看看 [[m:i:it_1|部署说明.pdf]] 再改端口", "msg_1", [{ mediaType: "image/png", data: PNG, name: "截图.png" }], [
      { name: "config.ts", ext: "ts", absPath: "/work/src/config.ts" },
    ]),
    call("tu_read", "read_file", { path: "src/config.ts" }, "file"),
    thinking,
    call("tu_grep", "grep_files", { pattern: "config.port" }, "3 matches"),
    edit,
    failed,
    running,
    image,
    new NoticeBlock("已总结早期对话"),
    new ErrorBlock("stalled", "网络较慢,等待 30s 仍在生成中…"),
    answer,
  ];
}

function Exchange({ blocks }: { blocks: Block[] }) {
  const positions = blocks.map((_, i) => i).filter((i) => blocks[i]?.kind !== "user");
  const user = blocks[0] as UserBlock;
  return (
    <div data-testid="exchange" style={{ width: 870, padding: 16 }} className="flex flex-col gap-3 bg-background text-foreground">
      <BlockView block={user} version={1} streaming={false} onCopy={() => undefined} onRewindUser={() => undefined} />
      {groupToolCalls(blocks, positions).map((item) =>
        item.type === "group" ? (
          <ToolGroupCard
            key={`g${item.positions[0]}`}
            calls={item.positions.map((p) => blocks[p] as ToolCallBlock)}
            summary={item.summary}
            version={1}
          />
        ) : (
          <BlockView key={item.position} block={blocks[item.position] as Block} version={1} streaming={false} />
        ),
      )}
    </div>
  );
}

describe.each(["light", "dark"])("block views, %s theme", (theme) => {
  it("draw an exchange: bubble, group, reasoning, diff, failure, progress, images, notice, error, formulas", async () => {
    if (theme === "dark") document.documentElement.classList.add("dark");
    render(
      <div data-testid="scroller" style={{ height: "100vh", overflow: "auto" }}>
        <Exchange blocks={exchange()} />
      </div>,
    );
    expect(screen.getByTestId("group-summary").textContent).toBe("Searched for 1 pattern, read 1 file");
    expect(screen.getByTitle("折叠/展开思考过程").textContent).toBe("思考 1.2s· 先读一下配置文件");
    await waitFor(() => expect(document.querySelectorAll(".katex").length).toBe(2), WAIT);
    await waitFor(() => expect(screen.getByTestId("diff-card")).toBeTruthy(), WAIT);
    expect(screen.getByText("已修改 src/config.ts")).toBeTruthy();
    fireEvent.click(screen.getByRole("button", { name: /write_file/ }));
    expect(screen.getByTestId("tool-details")).toBeTruthy();
    const bubble = screen.getByTestId("user-bubble").firstElementChild as HTMLElement;
    expect(bubble.getBoundingClientRect().width).toBeLessThanOrEqual(580);
    const thumb = screen.getByTitle("工具返回的图").querySelector("img") as HTMLImageElement;
    await waitFor(() => expect(thumb.complete && thumb.naturalWidth).toBe(480), WAIT);
    const size = thumb.getBoundingClientRect();
    expect(Math.round(size.width)).toBe(200);
    expect(Math.round(size.height)).toBe(133);
    await page.screenshot({ path: `${ARTIFACTS}/block-views-${theme}.png` });
    const scroller = screen.getByTestId("scroller");
    scroller.scrollTop = scroller.scrollHeight;
    await page.screenshot({ path: `${ARTIFACTS}/block-views-${theme}-end.png` });
  });
});

describe("block views in the browser", () => {
  it("a result image opens centred over the whole page and closes with Escape, a bubble image with a click", async () => {
    render(<Exchange blocks={exchange()} />);
    await userEvent.click(screen.getByTitle("工具返回的图"));
    const layer = screen.getByTestId("image-layer");
    const rect = layer.getBoundingClientRect();
    expect([rect.left, rect.top, rect.width, rect.height]).toEqual([0, 0, window.innerWidth, window.innerHeight]);
    const img = layer.querySelector("img") as HTMLImageElement;
    await waitFor(() => expect(img.complete && img.naturalWidth).toBe(480), WAIT);
    const box = img.getBoundingClientRect();
    expect(Math.abs(box.left + box.width / 2 - window.innerWidth / 2)).toBeLessThanOrEqual(1);
    expect(box.width).toBeLessThanOrEqual(window.innerWidth);
    await page.screenshot({ path: `${ARTIFACTS}/block-views-image-layer.png` });
    await userEvent.keyboard("{Escape}");
    expect(screen.queryByTestId("image-layer")).toBeNull();
    await userEvent.click(screen.getByTitle("截图.png"));
    await userEvent.click(screen.getByTestId("image-layer"));
    expect(screen.queryByTestId("image-layer")).toBeNull();
  });

  it("a read-only MCP tool joins the group; one without the mark stands alone", () => {
    registerMcpToolHint("mcp__kb__search", "kb", true);
    registerMcpToolHint("mcp__kb__delete", "kb", false);
    const blocks = [
      call("a", "mcp__kb__search", { q: "x" }, "ok"),
      call("b", "mcp__kb__search", { q: "y" }, "ok"),
      call("c", "mcp__kb__delete", { id: "1" }, "ok"),
    ];
    render(<Exchange blocks={[new UserBlock("q", undefined, [], []), ...blocks]} />);
    expect(screen.getByTestId("group-summary").textContent).toBe("Queried kb 2 times");
    expect(screen.getAllByTestId("tool-call").map((el) => el.textContent)).toEqual(["✓kb·delete1"]);
  });
});
