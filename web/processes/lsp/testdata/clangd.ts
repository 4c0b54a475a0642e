// Whether Debian's clangd is on PATH, for the tests that drive a real language server.
import { execFileSync } from "node:child_process";

export const clangdInstalled = (() => {
  try {
    execFileSync("clangd", ["--version"], { stdio: "ignore" });
    return true;
  } catch {
    return false;
  }
})();
