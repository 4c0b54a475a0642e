// Which shell runs a command on which platform: PowerShell on Windows (with UTF-8 output),
// bash everywhere else.

export interface CommandLine {
  program: string;
  args: string[];
}

const POWERSHELL_UTF8_PREFIX =
  "[Console]::OutputEncoding=[System.Text.Encoding]::UTF8;$OutputEncoding=[System.Text.Encoding]::UTF8;";

/** The program and arguments that run `command` (passed as one argument, neither quoted nor escaped). */
export function commandLineFor(platformName: string, command: string): CommandLine {
  if (platformName === "windows") {
    return {
      program: "powershell.exe",
      args: ["-NoProfile", "-NonInteractive", "-Command", POWERSHELL_UTF8_PREFIX + command],
    };
  }
  return { program: "bash", args: ["-c", command] };
}
