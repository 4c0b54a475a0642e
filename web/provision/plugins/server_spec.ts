// What a plugin may declare as a server: a bare program name with plain arguments and
// environment entries that no shell would read differently. Also used for MCP servers that
// the agent asks to install.

export interface ServerSpec {
  command: string;
  args?: string[];
  env?: Record<string, string>;
  /** Language servers only: file extension (with its ".") -> language id. */
  extensionToLanguage?: Record<string, string>;
  workspaceMarkers?: string[];
  initializationOptions?: unknown;
  installHint?: string;
  displayName?: string;
  [key: string]: unknown;
}

const COMMAND = /^[A-Za-z0-9_][A-Za-z0-9_.-]{0,127}(?:\.exe)?$/;
const ENV_KEY = /^[A-Z_][A-Z0-9_]{0,63}$/;
const SHELL_META = /[|&;`$\n\r\0<>]/;
const MAX_ARG = 256;
const MAX_ENV_VALUE = 1024;

function isObject(value: unknown): value is Record<string, unknown> {
  return typeof value === "object" && value !== null && !Array.isArray(value);
}

/** Why a spec is refused, or null when it passes. */
export function checkServerSpec(prefix: string, spec: unknown): string | null {
  if (!isObject(spec)) return `${prefix} 不是对象`;
  const command = spec.command;
  if (typeof command !== "string" || !COMMAND.test(command)) return `${prefix}.command 不安全:${String(command)}`;
  if ("args" in spec) {
    const args = spec.args;
    if (!Array.isArray(args)) return `${prefix}.args 不是数组`;
    for (const [index, arg] of (args as unknown[]).entries()) {
      if (typeof arg !== "string") return `${prefix}.args[${index}] 不是字符串`;
      if (arg.length > MAX_ARG) return `${prefix}.args[${index}] 超长`;
      if (SHELL_META.test(arg)) return `${prefix}.args[${index}] 含 shell 元字符:${arg}`;
    }
  }
  if ("env" in spec) {
    const env = spec.env;
    if (!isObject(env)) return `${prefix}.env 不是对象`;
    for (const [key, value] of Object.entries(env)) {
      if (!ENV_KEY.test(key)) return `${prefix}.env key 非法:${key}`;
      if (typeof value !== "string") return `${prefix}.env.${key} 不是字符串`;
      if (value.length > MAX_ENV_VALUE) return `${prefix}.env.${key} 超长`;
      if (SHELL_META.test(value)) return `${prefix}.env.${key} 含 shell 元字符`;
    }
  }
  return null;
}
