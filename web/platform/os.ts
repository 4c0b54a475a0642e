// Information about the operating system.
import { callService } from "./service";

const SERVICE = "os";

/** "linux" on this build (the front end also knows "macos" and "windows"). */
export function platform(): Promise<string> {
  return callService<string>(SERVICE, "platform");
}

/** The processor architecture, e.g. "x86_64". */
export function arch(): Promise<string> {
  return callService<string>(SERVICE, "arch");
}

/** The OS type, e.g. "linux". */
export function type(): Promise<string> {
  return callService<string>(SERVICE, "os_type");
}

/** "unix" or "windows". */
export function family(): Promise<string> {
  return callService<string>(SERVICE, "family");
}

/** The system's version (the distribution's, else the kernel's). */
export function version(): Promise<string> {
  return callService<string>(SERVICE, "version");
}

/** The user's locale in BCP-47 form ("zh-CN"), or null when none is set. */
export function locale(): Promise<string | null> {
  return callService<string | null>(SERVICE, "locale");
}

/** The suffix of executable files: "" here, ".exe" on Windows. */
export function exeExtension(): Promise<string> {
  return callService<string>(SERVICE, "exe_extension");
}
