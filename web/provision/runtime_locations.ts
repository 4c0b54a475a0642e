// Where the Python runtime and the sidecar's host script lie, as the host finds
// them. Asked once and kept for the page; the runtime download page forgets it
// after installing a runtime so the next call asks the host again.
import { invoke } from "../platform";

export interface RuntimeLocations {
  runtimeRoot: string | null;
  pythonExe: string | null;
  pythonHostMain: string | null;
  pythonPackagesBase: string | null;
  pythonPackagesExtra: string | null;
  uvBinary: string | null;
  uvxBinary: string | null;
  candidatesTried: string[];
}

let held: Promise<RuntimeLocations> | null = null;

function logAnswer(loc: RuntimeLocations): void {
  if (loc.runtimeRoot) {
    console.info(`[runtime] root = ${loc.runtimeRoot}`);
    if (!loc.pythonExe) console.warn("[runtime] python.exe 没找到 — root 在但 python 子目录缺失;sidecar 启动会失败");
    return;
  }
  const lines = [
    "[runtime] 找不到 runtime 根目录,候选都不存在:",
    ...loc.candidatesTried.map((c) => `  ${c}`),
    "请把 Python runtime 放进上面任一候选目录,或在宿主的 candidate_runtime_roots 里加一条路径。",
  ];
  console.warn(lines.join("\n"));
}

export function getRuntimeLocations(): Promise<RuntimeLocations> {
  if (!held) {
    held = invoke<RuntimeLocations>("resolve_runtime_locations").then((loc) => {
      logAnswer(loc);
      return loc;
    });
  }
  return held;
}

export function resetRuntimeLocations(): void {
  held = null;
}

/** Present when both the interpreter and the sidecar's host script were found. */
export function isRuntimePresent(loc: RuntimeLocations): boolean {
  return Boolean(loc.pythonExe) && Boolean(loc.pythonHostMain);
}
