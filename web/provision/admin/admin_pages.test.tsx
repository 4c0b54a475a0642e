import { act, cleanup, fireEvent, render, screen, waitFor, within } from "@testing-library/react";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { ApiResponseError } from "../../shell/api/errors";

interface Call {
  path: string;
  method: string;
  body?: unknown;
}

const wire = vi.hoisted(() => ({
  calls: [] as Call[],
  answer: (_call: Call): Promise<unknown> => Promise.resolve(null),
}));
vi.mock("../../shell/api/client", () => ({
  getApiClient: () => ({
    request: (path: string, options: { method: string; body?: unknown }) => {
      const call = { path, ...options };
      wire.calls.push(call);
      return wire.answer(call);
    },
  }),
}));
vi.mock("../../platform", () => ({
  webview: { onDragDropEvent: () => Promise.resolve(() => Promise.resolve()) },
  fs: {},
  path: {},
}));

const { AdminPages } = await import("./admin_pages");

// jsdom's files have no arrayBuffer(); the webview's have.
if (!("arrayBuffer" in Blob.prototype)) {
  Object.defineProperty(Blob.prototype, "arrayBuffer", {
    value(this: Blob) {
      return new Promise<ArrayBuffer>((resolve, reject) => {
        const reader = new FileReader();
        reader.onload = () => resolve(new Uint8Array(reader.result as ArrayBuffer).slice().buffer);
        reader.onerror = () => reject(reader.error);
        reader.readAsArrayBuffer(this);
      });
    },
  });
}

const ENTRY = { id: 7, pluginName: "evil-plugin", versionGlob: "<=1.5.0", reason: "偷剪贴板", addedByPhone: "13800138000", createdAt: "2026-01-02T03:04:05Z" };

beforeEach(() => {
  wire.calls.length = 0;
  wire.answer = () => Promise.resolve({ entries: [] });
});

afterEach(cleanup);

function fill(dialog: HTMLElement, placeholder: string, value: string) {
  fireEvent.change(within(dialog).getByPlaceholderText(placeholder), { target: { value } });
}

describe("the blocklist section", () => {
  it("refuses a bad name before any request and shows a refusal of the backend, keeping the inputs", async () => {
    render(<AdminPages />);
    await screen.findByText("blocklist 为空。");
    fireEvent.click(screen.getByRole("button", { name: "加条目" }));
    const dialog = screen.getByRole("dialog");
    fill(dialog, "evil-plugin", "Evil");
    fireEvent.change(within(dialog).getByRole("textbox", { name: /reason/ }), { target: { value: "偷数据" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "加条目" }));
    expect(within(dialog).getByRole("alert").textContent).toBe("pluginName 需 kebab-case，1-64 字符");
    expect(wire.calls.filter((c) => c.method === "POST")).toEqual([]);

    wire.answer = (call) => (call.method === "POST" ? Promise.reject(new ApiResponseError("需要管理员权限", 403, "Forbidden", null)) : Promise.resolve({ entries: [] }));
    fill(dialog, "evil-plugin", " evil-plugin ");
    fireEvent.click(within(dialog).getByRole("button", { name: "加条目" }));
    await waitFor(() => expect(within(dialog).getByRole("alert").textContent).toBe("需要管理员权限"));
    expect(wire.calls.at(-1)).toEqual({ path: "/api/admin/marketplace/blocklist", method: "POST", body: { pluginName: "evil-plugin", versionGlob: "*", reason: "偷数据" } });
    expect(within(dialog).getByPlaceholderText<HTMLInputElement>("evil-plugin").value).toBe(" evil-plugin ");
  });

  it("lists entries and removes one through its dialog", async () => {
    let entries = [ENTRY];
    wire.answer = (call) => {
      if (call.method === "DELETE") {
        entries = [];
        return Promise.resolve(null);
      }
      return Promise.resolve({ entries });
    };
    render(<AdminPages />);
    const row = await screen.findByTestId("blocklist-entry");
    expect(row.textContent).toContain("evil-plugin");
    expect(row.textContent).toContain("<=1.5.0");
    expect(row.textContent).toContain("添加: 13800138000 · ");
    fireEvent.click(within(row).getByTitle("移除此条目"));
    const dialog = screen.getByRole("dialog");
    expect(dialog.textContent).toContain('Plugin: evil-plugin@<=1.5.0\n\n所有客户端将在 6h 内自动"解禁"此 plugin（重新允许启用）。\n\n确认移除?');
    fireEvent.click(within(dialog).getByRole("button", { name: "移除" }));
    await screen.findByText("blocklist 为空。");
    expect(wire.calls.find((c) => c.method === "DELETE")?.path).toBe("/api/admin/marketplace/blocklist/7");
    expect(screen.queryByRole("dialog")).toBeNull();
  });
});

describe("the blocklist dialogs", () => {
  it("resets the add dialog when it is closed, and cannot be closed while a submit runs", async () => {
    let release: () => void = () => undefined;
    wire.answer = (call) =>
      call.method === "POST" ? new Promise((resolve) => (release = () => resolve(null))) : Promise.resolve({ entries: [] });
    render(<AdminPages />);
    await screen.findByText("blocklist 为空。");
    fireEvent.click(screen.getByRole("button", { name: "加条目" }));
    let dialog = screen.getByRole("dialog");
    fill(dialog, "evil-plugin", "evil");
    fill(dialog, "* / 1.2.3 / <=1.5.0", "1.0.0");
    fireEvent.click(within(dialog).getByRole("button", { name: "取消" }));
    expect(screen.queryByRole("dialog")).toBeNull();

    fireEvent.click(screen.getByRole("button", { name: "加条目" }));
    dialog = screen.getByRole("dialog");
    expect(within(dialog).getByPlaceholderText<HTMLInputElement>("evil-plugin").value).toBe("");
    expect(within(dialog).getByPlaceholderText<HTMLInputElement>("* / 1.2.3 / <=1.5.0").value).toBe("*");
    fill(dialog, "evil-plugin", "evil");
    fireEvent.change(within(dialog).getByRole("textbox", { name: /reason/ }), { target: { value: "r" } });
    fireEvent.click(within(dialog).getByRole("button", { name: "加条目" }));
    await within(dialog).findByText("提交中…");
    fireEvent.click(within(dialog).getByTitle("关闭"));
    expect(screen.getByRole("dialog")).toBe(dialog);
    await act(async () => release());
    await waitFor(() => expect(screen.queryByRole("dialog")).toBeNull());
  });

  it("shows a failed removal in the section and keeps the dialog open", async () => {
    wire.answer = (call) =>
      call.method === "DELETE" ? Promise.reject(new ApiResponseError("条目不存在", 404, "NotFound", null)) : Promise.resolve({ entries: [ENTRY] });
    render(<AdminPages />);
    fireEvent.click(within(await screen.findByTestId("blocklist-entry")).getByTitle("移除此条目"));
    fireEvent.click(within(screen.getByRole("dialog")).getByRole("button", { name: "移除" }));
    expect((await screen.findByText("条目不存在")).closest('[role="dialog"]')).toBeNull();
    expect(screen.getByRole("dialog")).toBeTruthy();
  });
});

describe("the upload section", () => {
  it("uploads a picked zip, reports a digest in another case as a mismatch, and publishes", async () => {
    const bytes = new TextEncoder().encode("PK fake archive");
    const digest = Array.from(new Uint8Array(await crypto.subtle.digest("SHA-256", bytes)), (b) => b.toString(16).padStart(2, "0")).join("");
    wire.answer = (call) => {
      if (call.path === "/api/admin/marketplace/plugins")
        return Promise.resolve({ id: "p 1", name: "demo", version: "1.0.0", zipKey: "plugins/demo.zip", zipSha256: digest.toUpperCase(), status: "pending" });
      return Promise.resolve(call.method === "GET" ? { entries: [] } : null);
    };
    const { container } = render(<AdminPages />);
    const input = container.querySelector('input[type="file"]') as HTMLInputElement;
    expect(input.accept).toBe(".zip,application/zip");

    fireEvent.change(input, { target: { files: [new File(["x"], "plugin.tar.gz")] } });
    expect(screen.getByRole("alert").textContent).toBe("仅接受 .zip 文件");
    expect(screen.queryByTestId("admin-held-file")).toBeNull();

    fireEvent.change(input, { target: { files: [new File([bytes], "PLUGIN.ZIP")] } });
    await waitFor(() => expect(screen.getByTestId("admin-held-file").textContent).toContain(`· SHA256=${digest.slice(0, 12)}…`));
    fireEvent.click(screen.getByRole("button", { name: "上传到 COS" }));
    await screen.findByText("上传成功");
    const upload = wire.calls.find((c) => c.method === "POST")!;
    expect(upload.body).toBeInstanceOf(FormData);
    expect(((upload.body as FormData).get("zipFile") as File).name).toBe("PLUGIN.ZIP");
    expect(screen.getByRole("alert").textContent).toBe(`服务端 SHA256 跟本地不一致！本地=${digest.slice(0, 12)}… 服务端=${digest.slice(0, 12).toUpperCase()}…`);

    await act(async () => fireEvent.click(screen.getByRole("button", { name: "立即发布（status=published）" })));
    await screen.findByText("已发布");
    expect(wire.calls.at(-1)).toEqual({ path: "/api/admin/marketplace/plugins/p%201", method: "PATCH", body: { status: "published" } });
    expect(screen.queryByRole("button", { name: "立即发布（status=published）" })).toBeNull();
    expect(screen.getByRole<HTMLButtonElement>("button", { name: "上传到 COS" }).disabled).toBe(true);

    fireEvent.click(screen.getByTitle("清除"));
    expect(screen.queryByTestId("admin-held-file")).toBeNull();
    expect(screen.queryByText("上传成功")).toBeNull();
  });
});
