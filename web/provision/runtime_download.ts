// What the runtime download page needs besides its view: this machine's platform
// key, the backend's runtime manifest, the addresses of one platform entry, the
// host's download of one address, and byte counts for people.
import { Channel, invoke, os } from "../platform";
import { getApiClient } from "../shell/api/client";

/** One platform's archive in the manifest. */
export interface RuntimePlatformInfo {
  /** The first address to try; also the link of the manual fallback. */
  url: string;
  /** Further addresses, tried in order after `url`. */
  mirrors?: string[];
  sha256: string;
  sizeBytes: number;
}

export interface RuntimeManifest {
  latestVersion?: string;
  platforms?: Record<string, RuntimePlatformInfo>;
}

/** A step of the host's download, with the counts filled in (0 where the host sent none). */
export interface RuntimeDownloadProgress {
  phase: "started" | "progress" | "verifying" | "extracting" | "done";
  total: number;
  received: number;
}

/** What the host sends on the download's channel. */
interface HostDownloadEvent {
  phase: RuntimeDownloadProgress["phase"];
  total?: number;
  received?: number;
}

export interface RuntimeArchiveRequest {
  url: string;
  sha256: string;
  expectedSizeBytes: number;
  onEvent: (event: RuntimeDownloadProgress) => void;
}

/** The manifest's key for this machine, from the operating system's type. */
export async function runtimePlatformKey(): Promise<string> {
  const type = (await os.type()).toLowerCase();
  if (type.includes("windows")) return "windows-x86_64";
  if (type === "darwin") return navigator.userAgent.toLowerCase().includes("arm") ? "darwin-aarch64" : "darwin-x86_64";
  return "linux-x86_64";
}

/** The backend's runtime manifest; rejects with the backend client's error. */
export function fetchRuntimeManifest(): Promise<RuntimeManifest | null> {
  return getApiClient().get<RuntimeManifest | null>("/api/runtime/manifest");
}

/**
 * The entry of `platform`, or null when the manifest has none with an address: no
 * manifest, no `platforms` object, no entry, or a `url` that is blank or no text.
 */
export function platformEntry(manifest: RuntimeManifest | null, platform: string): RuntimePlatformInfo | null {
  const platforms = manifest?.platforms;
  if (!platforms || typeof platforms !== "object") return null;
  const entry = Object.prototype.hasOwnProperty.call(platforms, platform) ? platforms[platform] : undefined;
  if (!entry || typeof entry !== "object" || typeof entry.url !== "string" || entry.url.trim() === "") return null;
  return entry;
}

/** The text of a manifest without this platform's entry. */
export function missingPlatformText(platform: string): string {
  return `manifest 未配 ${platform} 平台 — 联系运维补 appsettings.RuntimeManifest`;
}

/** `url`, then the mirrors in order: trimmed, without empty addresses and without repeats. */
export function runtimeDownloadUrls(info: Pick<RuntimePlatformInfo, "url" | "mirrors">): string[] {
  const candidates: unknown[] = [info.url, ...(Array.isArray(info.mirrors) ? info.mirrors : [])];
  const urls: string[] = [];
  for (const candidate of candidates) {
    if (typeof candidate !== "string") continue;
    const url = candidate.trim();
    if (url !== "" && !urls.includes(url)) urls.push(url);
  }
  return urls;
}

/**
 * Downloads, verifies and unpacks the archive at one address through the host. Resolves
 * when the runtime is in place; rejects with the host's error text.
 */
export async function downloadRuntimeArchive({ url, sha256, expectedSizeBytes, onEvent }: RuntimeArchiveRequest): Promise<void> {
  const channel = new Channel<HostDownloadEvent>((event) =>
    onEvent({ phase: event.phase, total: event.total ?? 0, received: event.received ?? 0 }),
  );
  try {
    await invoke<null>("download_runtime", { url, sha256, expectedSizeBytes, onEvent: channel });
  } finally {
    // The host sends every event before its answer, so nothing is lost by closing here.
    channel.close();
  }
}

/** 1023 → "1023 B", 1536 → "1.5 KB", then MB with one decimal and GB with two. */
export function formatByteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 ** 2) return `${(n / 1024).toFixed(1)} KB`;
  if (n < 1024 ** 3) return `${(n / 1024 ** 2).toFixed(1)} MB`;
  return `${(n / 1024 ** 3).toFixed(2)} GB`;
}
