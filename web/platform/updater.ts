// The host's updater: checks the configured update endpoint, downloads the package with
// progress events, and installs it once its signature has been checked (docs/updater.md).
import { Channel } from "./channel";
import { callService } from "./service";

const SERVICE = "updater";

export type DownloadEvent =
  | { event: "Started"; data: { contentLength: number | null } }
  | { event: "Progress"; data: { chunkLength: number } }
  | { event: "Finished" };

interface UpdateInfo {
  version: string;
  currentVersion: string;
  date: string | null;
  body: string | null;
  rid: number;
}

/** An update the host found; its package is kept in the host's memory only. */
export class Update {
  readonly version: string;
  readonly currentVersion: string;
  /** Publication date (RFC 3339) or null. */
  readonly date: string | null;
  /** Release notes or null. */
  readonly body: string | null;
  readonly rid: number;

  constructor(info: UpdateInfo) {
    this.version = info.version;
    this.currentVersion = info.currentVersion;
    this.date = info.date;
    this.body = info.body;
    this.rid = info.rid;
  }

  /** Downloads the package; rejects (with the host's text) when its signature is not valid. */
  download(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withChannel(onEvent, (channel) => callService<void>(SERVICE, "download", { rid: this.rid, onEvent: channel }));
  }

  /** Installs the downloaded package over the program; a restart starts the new version. */
  install(): Promise<void> {
    return callService<void>(SERVICE, "install", { rid: this.rid });
  }

  downloadAndInstall(onEvent?: (event: DownloadEvent) => void): Promise<void> {
    return withChannel(onEvent, (channel) =>
      callService<void>(SERVICE, "download_and_install", { rid: this.rid, onEvent: channel }),
    );
  }
}

async function withChannel<T>(
  onEvent: ((event: DownloadEvent) => void) | undefined,
  run: (channel: Channel<DownloadEvent>) => Promise<T>,
): Promise<T> {
  const channel = new Channel<DownloadEvent>((e) => onEvent?.(e));
  try {
    return await run(channel);
  } finally {
    channel.close();
  }
}

/**
 * Starts the installed program anew, with this one's environment, and ends this one the way
 * closing the window does (the window's state is kept). The headless host only records it.
 */
export function restart(): Promise<void> {
  return callService<void>(SERVICE, "restart");
}

/** Asks the update endpoint; null when there is no newer version (status 204 included). */
export async function check(): Promise<Update | null> {
  const info = await callService<UpdateInfo | null>(SERVICE, "check");
  return info ? new Update(info) : null;
}
