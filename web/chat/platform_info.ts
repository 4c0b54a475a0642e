// The platform, shell and application version named in the system prompt, and
// each model's knowledge cutoff.
import { os } from "../platform";

export interface PlatformInfo {
  platform: string;
  shell: string;
  appVersion: string;
}

/** The front end's build-time version (web/package.json's, supplied by the build). */
export const appVersion: string = (import.meta.env.KELVRO_APP_VERSION as string | undefined) || "0.1.0";

const PLATFORM_NAMES: Readonly<Record<string, string>> = {
  windows: "Windows",
  macos: "macOS",
  linux: "Linux",
  ios: "iOS",
  android: "Android",
};

/** The record for an operating-system platform name ("" when it could not be read). */
export function platformInfoFor(name: string): PlatformInfo {
  const platform = name === "" ? "unknown" : (PLATFORM_NAMES[name] ?? name);
  const shell = name === "windows" ? "PowerShell" : name === "macos" || name === "linux" ? "bash / zsh" : "未知";
  return { platform, shell, appVersion };
}

let info: PlatformInfo | null = null;
let reading: Promise<PlatformInfo> | null = null;

/** The record, read from the host once per process. */
export function getPlatformInfo(): Promise<PlatformInfo> {
  if (info) return Promise.resolve(info);
  reading ??= os
    .platform()
    .then(
      (name) => (typeof name === "string" ? name : ""),
      () => "",
    )
    .then((name) => {
      info = platformInfoFor(name);
      return info;
    });
  return reading;
}

/** The record once it was read, else none. */
export function peekPlatformInfo(): PlatformInfo | undefined {
  return info ?? undefined;
}

const CUTOFFS: Readonly<Record<string, string>> = {
  "deepseek-v4-flash": "2024 年中",
  "deepseek-v4-pro": "2024 年中",
  "deepseek-v3": "2024 年中",
};

/** The model's knowledge cutoff as the system prompt names it. */
export function modelCutoffOf(modelId: string): string {
  return CUTOFFS[modelId] ?? "未知";
}

/** Forgets the record, as a fresh process would (tests). */
export function resetPlatformInfoForTests(): void {
  info = null;
  reading = null;
}
