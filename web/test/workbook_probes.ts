// What the workbook tests check a written file with: openpyxl reading it, and LibreOffice
// opening it, computing every formula anew and saving it again.
import { execFile, execFileSync } from "node:child_process";
import { accessSync, constants, mkdirSync, writeFileSync } from "node:fs";
import { basename, delimiter, join } from "node:path";
import { promisify } from "node:util";
import { uniqueId } from "./unique_id";

export const PYTHON = "/usr/bin/python3";

// Found on PATH, not run: starting LibreOffice here would hold up the event loop that answers
// the host's connection while the test file loads, for longer than the host waits on a loaded
// machine.
export const sofficeInstalled = (process.env.PATH ?? "").split(delimiter).some((dir) => {
  try {
    accessSync(join(dir, "soffice"), constants.X_OK);
    return true;
  } catch {
    return false;
  }
});
export const NO_SOFFICE = sofficeInstalled ? "" : " (skipped: soffice is not installed)";

/**
 * Runs a probe over the workbook in openpyxl: `wb` is loaded (values as computed with
 * `dataOnly`), `v(x)` tells a date from text, and `out` is printed as JSON.
 */
export function openpyxl(file: string, probe: string, dataOnly = false): Record<string, unknown> {
  const script = [
    "import json, sys, datetime, openpyxl",
    `wb = openpyxl.load_workbook(sys.argv[1], data_only=${dataOnly ? "True" : "False"})`,
    "out = {}",
    "def v(x):",
    "    return ('date', x.isoformat()) if isinstance(x, datetime.datetime) else x",
    probe,
    "print(json.dumps(out, ensure_ascii=False))",
  ].join("\n");
  return JSON.parse(execFileSync(PYTHON, ["-c", script, file], { encoding: "utf8" })) as Record<string, unknown>;
}

/**
 * The workbook as LibreOffice has it after opening it and computing every formula: it is
 * converted once more, with a profile of its own that recalculates on load. The conversion
 * runs beside the test's event loop, which keeps answering the host's connection meanwhile
 * (a cold LibreOffice can take longer than the host waits on a silent one).
 */
export async function libreOffice(file: string, scratch: string): Promise<string> {
  const profile = join(scratch, "lo-profile");
  mkdirSync(join(profile, "user"), { recursive: true });
  writeFileSync(
    join(profile, "user", "registrymodifications.xcu"),
    [
      '<?xml version="1.0" encoding="UTF-8"?>',
      '<oor:items xmlns:oor="http://openoffice.org/2001/registry" xmlns:xs="http://www.w3.org/2001/XMLSchema" xmlns:xsi="http://www.w3.org/2001/XMLSchema-instance">',
      '<item oor:path="/org.openoffice.Office.Calc/Formula/Load"><prop oor:name="OOXMLRecalcMode" oor:op="fuse"><value>0</value></prop></item>',
      "</oor:items>",
    ].join("\n"),
  );
  const outDir = join(scratch, uniqueId("lo-out"));
  await promisify(execFile)("soffice", [`-env:UserInstallation=file://${profile}`, "--headless", "--convert-to", "xlsx", "--outdir", outDir, file], {
    timeout: 120_000,
  });
  return join(outDir, basename(file));
}
