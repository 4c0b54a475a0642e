// The program's own updates: the channel, the one update state of the process, the
// check at start and every four hours, and the download and install through the host's
// updater. The title bar shows the button and mounts the dialog; "高级" shows the channel
// and the check-now button.
import { app, http, os, updater } from "../../platform";
import { BackendConfig } from "../api/config";
import { toast } from "../kit/toast";
import { createListeners } from "../listeners";

export type UpdateChannel = "stable" | "canary";

export const UPDATE_CHANNEL_KEY = "kelvro.update.channel.v1";
export const UPDATE_POLL_INTERVAL = 14_400_000;

export type UpdateState =
  | { status: "idle" }
  | { status: "check_failed"; error: string }
  | { status: "available"; version: string; notes: string; force: boolean; channel: string; pubDate?: string }
  | { status: "downloading"; version: string; notes: string; force: boolean; progress: number }
  | { status: "download_failed"; version: string; notes: string; force: boolean; error: string }
  | { status: "ready_to_install"; version: string; force: boolean }
  | { status: "installing"; version: string; force: boolean }
  | { status: "install_failed"; version: string; force: boolean; error: string };

export type UpdateStatus = UpdateState["status"];

/** What the module needs of the host; tests hand in their own. */
export interface UpdateDeps {
  version: () => Promise<string>;
  platformKey: () => Promise<string>;
  /** GET of the availability check: the status and the body's text (none for 204). */
  get: (url: string) => Promise<{ status: number; text: () => Promise<string> }>;
  updaterCheck: () => Promise<updater.Update | null>;
  /** Starts the installed program again and ends this one. */
  restart: () => Promise<void>;
}

async function platformKey(): Promise<string> {
  const [name, arch] = await Promise.all([os.type(), os.arch()]);
  return `${name === "macos" ? "darwin" : name}-${arch}`;
}

const hostDeps: UpdateDeps = {
  version: () => app.getVersion(),
  platformKey,
  get: (url) => http.fetch(url, { method: "GET" }),
  updaterCheck: () => updater.check(),
  restart: () => updater.restart(),
};

let deps: UpdateDeps = hostDeps;

/** Replaces the host for tests; `null` puts the host back. Also forgets state and timers. */
export function setUpdateDepsForTests(next: UpdateDeps | null): void {
  deps = next ?? hostDeps;
  stopUpdatePolling();
  pending = null;
  run = null;
  offered = null;
  checking = null;
  state = { status: "idle" };
  stateListeners.notify();
}

/** Puts the state straight into `next` (dialog tests). */
export function setUpdateStateForTests(next: UpdateState): void {
  setState(next);
}

// ---- channel -------------------------------------------------------------------------------

const channelListeners = createListeners();

export function getUpdateChannel(): UpdateChannel {
  try {
    return globalThis.localStorage?.getItem(UPDATE_CHANNEL_KEY) === "canary" ? "canary" : "stable";
  } catch {
    return "stable";
  }
}

/** Takes effect at the next check. */
export function setUpdateChannel(channel: UpdateChannel): void {
  try {
    globalThis.localStorage?.setItem(UPDATE_CHANNEL_KEY, channel);
  } catch {
    // Ignored: the channel reads as before.
  }
  channelListeners.notify();
}

export const subscribeUpdateChannel = channelListeners.subscribe;

// ---- state ---------------------------------------------------------------------------------

const stateListeners = createListeners();
let state: UpdateState = { status: "idle" };
let pending: updater.Update | null = null;

/**
 * The last download started: once begun it runs to its end whatever the dialog does, and
 * what it brought stays here, so that a download closed early is not fetched again when the
 * same version is offered next.
 */
interface DownloadRun {
  update: updater.Update;
  version: string;
  outcome: "running" | "done" | "failed";
  progress: number;
  ended: Promise<void>;
}
let run: DownloadRun | null = null;
/** The channel and date of the last offer, for an offer made again after a failed download. */
let offered: { version: string; channel: string; pubDate?: string } | null = null;

export function getUpdateState(): UpdateState {
  return state;
}

export const subscribeUpdateState = stateListeners.subscribe;

function setState(next: UpdateState): void {
  state = next;
  if (next.status === "available") offered = { version: next.version, channel: next.channel, ...(next.pubDate ? { pubDate: next.pubDate } : {}) };
  stateListeners.notify();
}

/** The version the state is about, when it has one. */
function versionOf(s: UpdateState): string | null {
  return "version" in s ? s.version : null;
}

export function isForced(s: UpdateState): boolean {
  return "force" in s && s.force;
}

// ---- the check -----------------------------------------------------------------------------

interface CheckReply {
  version: string;
  notes?: string;
  force?: boolean;
  channel: string;
  pub_date?: string;
  revoked_versions?: unknown;
}

function parseReply(text: string): CheckReply {
  const value: unknown = JSON.parse(text);
  if (!value || typeof value !== "object" || typeof (value as CheckReply).version !== "string")
    throw new Error("更新检查的回答缺少 version");
  return value as CheckReply;
}

/**
 * A failed check replaces the state unless it would end a download, a downloaded package,
 * an installation or a forced update that the user is in the middle of.
 */
function checkFailed(error: string): void {
  const busy = ["downloading", "ready_to_install", "installing", "install_failed"].includes(state.status);
  if (busy || isForced(state)) {
    console.warn("[update] 检查更新失败,保留当前状态:", error);
    return;
  }
  setState({ status: "check_failed", error });
}

async function runUpdateCheck(): Promise<void> {
  try {
    const [version, key] = await Promise.all([deps.version(), deps.platformKey()]);
    const query = new URLSearchParams({ platform: key, version, channel: getUpdateChannel() });
    const reply = await deps.get(`${BackendConfig.baseUrl}/api/updates/check?${query.toString()}`);
    if (reply.status === 204) {
      if (state.status === "check_failed") setState({ status: "idle" });
      return;
    }
    if (reply.status < 200 || reply.status > 299) {
      checkFailed("服务端返 " + reply.status);
      return;
    }
    const found = parseReply(await reply.text());
    const revoked = Array.isArray(found.revoked_versions) ? found.revoked_versions : [];
    const current = versionOf(state);
    if (current !== null && revoked.includes(current)) {
      pending = null;
      run = null;
      setState({ status: "idle" });
      toast.info("v" + current + " 已被官方撤回(可能存在严重问题),已自动取消安装。后续会推送新版本。");
    }
    setState({
      status: "available",
      version: found.version,
      notes: typeof found.notes === "string" ? found.notes : "",
      force: found.force === true,
      channel: typeof found.channel === "string" ? found.channel : getUpdateChannel(),
      ...(typeof found.pub_date === "string" ? { pubDate: found.pub_date } : {}),
    });
  } catch (err) {
    checkFailed(err instanceof Error ? err.message : String(err));
  }
}

let checking: Promise<void> | null = null;
let timer: ReturnType<typeof setInterval> | null = null;

/** One check; while another runs it resolves at once without a second request. */
export function checkForUpdateNow(): Promise<void> {
  if (checking) return Promise.resolve();
  const run = runUpdateCheck().finally(() => {
    checking = null;
  });
  checking = run;
  return run;
}

/** One check now, then one every four hours. */
export function startUpdatePolling(): void {
  stopUpdatePolling();
  void checkForUpdateNow();
  timer = setInterval(() => void checkForUpdateNow(), UPDATE_POLL_INTERVAL);
}

/** Stops the timer; a running check completes. */
export function stopUpdatePolling(): void {
  if (timer !== null) clearInterval(timer);
  timer = null;
}

// ---- download and install ------------------------------------------------------------------

const NO_UPDATE_OBJECT =
  "更新服务没有给出可下载的更新(可能是签名格式或公钥不匹配,或服务端的发布信息不完整)。请重启程序,或在「设置 → 高级」里重新检查更新查看详细错误。";

const messageOf = (err: unknown) => (err instanceof Error ? err.message : String(err));

/**
 * From "available" or "download_failed": asks the updater, then downloads with progress. The
 * same version already downloaded, or still downloading, is not fetched again: the state
 * joins that download.
 */
export async function downloadUpdate(): Promise<void> {
  const from = state;
  if (from.status !== "available" && from.status !== "download_failed") return;
  const { version, notes, force } = from;
  const earlier = run?.version === version ? run : null;
  if (earlier?.outcome === "done") {
    pending = earlier.update;
    setState({ status: "ready_to_install", version, force });
    return;
  }
  if (earlier?.outcome === "running") {
    setState({ status: "downloading", version, notes, force, progress: earlier.progress });
    return earlier.ended;
  }
  const failed = (error: string) => setState({ status: "download_failed", version, notes, force, error });
  let update: updater.Update | null;
  try {
    update = await deps.updaterCheck();
  } catch (err) {
    failed(messageOf(err));
    return;
  }
  if (!update) {
    failed(NO_UPDATE_OBJECT);
    return;
  }
  pending = update;
  setState({ status: "downloading", version, notes, force, progress: 0 });
  let total: number | null = null;
  let received = 0;
  let ended!: () => void;
  const mine: DownloadRun = { update, version, outcome: "running", progress: 0, ended: new Promise((resolve) => (ended = resolve)) };
  run = mine;
  // The state shows this download only while it is "downloading" this version; closing the
  // dialog or a new offer leaves the download running in the background.
  const shown = () => (run === mine && state.status === "downloading" && state.version === version ? state : null);
  try {
    await update.download((event) => {
      if (event.event === "Started") total = event.data.contentLength ?? null;
      else if (event.event === "Progress") {
        received += event.data.chunkLength;
        mine.progress = total ? Math.min(99, Math.round((received / total) * 100)) : 0;
        const s = shown();
        if (s) setState({ ...s, progress: mine.progress });
      } else {
        mine.outcome = "done";
        const s = shown();
        if (s) setState({ status: "ready_to_install", version, force: s.force });
      }
    });
  } catch (err) {
    mine.outcome = "failed";
    const s = shown();
    if (s) setState({ status: "download_failed", version, notes: s.notes, force: s.force, error: messageOf(err) });
  } finally {
    ended();
  }
}

/** "download_failed" back to the offer. */
export function retryDownload(): void {
  if (state.status !== "download_failed") return;
  const { version, notes, force } = state;
  const offer = offered?.version === version ? offered : null;
  setState({
    status: "available",
    version,
    notes,
    force,
    channel: offer?.channel ?? getUpdateChannel(),
    ...(offer?.pubDate ? { pubDate: offer.pubDate } : {}),
  });
}

/** With the downloaded package: installs it and starts the new version. */
export async function installUpdate(): Promise<void> {
  if (state.status !== "ready_to_install" || !pending) return;
  const { version, force } = state;
  setState({ status: "installing", version, force });
  try {
    await pending.install();
    await deps.restart();
  } catch (err) {
    setState({ status: "install_failed", version, force, error: messageOf(err) });
  }
}

/** "install_failed" back to "ready_to_install". */
export function retryInstall(): void {
  if (state.status !== "install_failed") return;
  setState({ status: "ready_to_install", version: state.version, force: state.force });
}

export function dismissUpdate(): void {
  setState({ status: "idle" });
}
