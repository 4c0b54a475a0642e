// The user's changes to the built-in language servers (another program, or switched off),
// kept in the page's local storage, and the test that starts a server and shakes hands.
import { path } from "../../platform";
import { lspPresetById, LspPresets } from "../../provision/plugins";
import { LspClient } from "./client";

export const LSP_OVERRIDES_KEY = "kelvro.lsp.overrides.v1";
/** How long the test waits for the answer to `initialize`. */
export const LSP_TEST_INITIALIZE_TIMEOUT_MS = 8000;

export interface LspOverride {
  /** Never empty when present. */
  program?: string;
  disabled?: boolean;
  /** Sent as the initialize request's `initializationOptions` in place of the built-in server's own. */
  initializationOptions?: unknown;
}

export type LspTestResult = { ok: true } | { ok: false; error: string };

const PRESET_IDS = new Set(LspPresets.map((p) => p.id));

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Read afresh at every call; anything unreadable counts as no overrides. */
export function getLspOverrides(): Record<string, LspOverride> {
  const out: Record<string, LspOverride> = {};
  try {
    const raw = localStorage.getItem(LSP_OVERRIDES_KEY);
    if (!raw) return out;
    const parsed = JSON.parse(raw) as unknown;
    if (!isObject(parsed)) return out;
    for (const [id, value] of Object.entries(parsed)) {
      if (!PRESET_IDS.has(id) || !isObject(value)) continue;
      const override: LspOverride = {};
      if (typeof value.program === "string" && value.program.trim() !== "") override.program = value.program.trim();
      if (typeof value.disabled === "boolean") override.disabled = value.disabled;
      if (value.initializationOptions !== undefined) override.initializationOptions = value.initializationOptions;
      out[id] = override;
    }
  } catch (err) {
    console.warn("[lsp-settings] 读取失败:", err);
    return {};
  }
  return out;
}

/**
 * Sets or (with nothing) removes one server's override. The program is kept as given; the
 * reader trims it.
 */
export function setLspOverride(id: string, override: LspOverride | undefined): void {
  const all = getLspOverrides();
  if (override === undefined) delete all[id];
  else all[id] = override;
  try {
    localStorage.setItem(LSP_OVERRIDES_KEY, JSON.stringify(all));
  } catch (err) {
    console.warn("[lsp-settings] 保存失败:", err);
  }
}

const errorText = (err: unknown) => (err instanceof Error ? err.message : String(err));

/** Starts the server of a built-in language and completes an `initialize` exchange; never throws. */
export async function testLspServer(id: string, initializeTimeoutMs = LSP_TEST_INITIALIZE_TIMEOUT_MS): Promise<LspTestResult> {
  const preset = lspPresetById(id);
  if (!preset) return { ok: false, error: `未知语言: ${id}` };
  const override = getLspOverrides()[id];
  if (override?.disabled) return { ok: false, error: "已被用户禁用" };
  let cwd = ".";
  try {
    cwd = await path.tempDir();
  } catch {
    // "." serves as well.
  }
  const client = new LspClient({ program: override?.program ?? preset.program, args: [...preset.args], cwd });
  const options = override?.initializationOptions ?? preset.initializationOptions;
  try {
    await client.start();
  } catch (err) {
    return { ok: false, error: `server 启动失败：${errorText(err)}` };
  }
  try {
    const params: Record<string, unknown> = { processId: null, rootUri: null, capabilities: {}, workspaceFolders: null };
    if (options !== undefined) params.initializationOptions = options;
    await client.request("initialize", params, initializeTimeoutMs);
    await client.notify("initialized", {});
    return { ok: true };
  } catch (err) {
    return { ok: false, error: `initialize 失败：${errorText(err)}` };
  } finally {
    await client.stop().catch(() => {});
  }
}
