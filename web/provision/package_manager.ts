// Installs Python packages that a sidecar tool reports missing, with the
// runtime's uv, into the runtime's extra package folder. Every output line of
// the installation goes to the caller as it arrives.
import { sidecar } from "../platform";
import { errorMessage } from "../shell/api/errors";

export interface PipInstallResult {
  ok: boolean;
  /** Null exactly when `ok` is true. */
  error: string | null;
}

export class PackageManager {
  /** Never rejects: a failed installation answers `ok` false with the host's text. */
  async installPip(packages: string[], onLine: (line: string) => void): Promise<PipInstallResult> {
    try {
      await sidecar.installPipPackages(packages, (event) => {
        if (event.type !== "output") return;
        try {
          onLine(event.line);
        } catch (err) {
          console.warn("[PackageManager] log listener 抛错:", err);
        }
      });
      return { ok: true, error: null };
    } catch (err) {
      return { ok: false, error: errorMessage(err) };
    }
  }
}
