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

/** The LibreOffice profile of a scratch folder, written on its first use: it recalculates on load. */
const profiles = new Map<string, string>();
function profileIn(scratch: string): string {
  let profile = profiles.get(scratch);
  if (profile) return profile;
  profile = join(scratch, "lo-profile");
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
  profiles.set(scratch, profile);
  return profile;
}

/**
 * The workbooks as LibreOffice has them after opening them and computing every formula: they
 * are converted once more, all in one start of LibreOffice (its start, not a conversion, is
 * most of the time), with a profile that recalculates on load. The paths answered are in the
 * order of `files`; a workbook LibreOffice could not convert has none at its path. The
 * conversion runs beside the test's event loop, which keeps answering the host's connection
 * meanwhile (a cold LibreOffice can take longer than the host waits on a silent one).
 */
export async function libreOffice(files: string[], scratch: string): Promise<string[]> {
  const names = files.map((file) => basename(file));
  if (new Set(names).size !== names.length) throw new Error(`workbooks of one name in one conversion: ${names.join(", ")}`);
  const outDir = join(scratch, uniqueId("lo-out"));
  await promisify(execFile)(
    "soffice",
    [`-env:UserInstallation=file://${profileIn(scratch)}`, "--headless", "--convert-to", "xlsx", "--outdir", outDir, ...files],
    { timeout: 240_000 },
  );
  return names.map((name) => join(outDir, name));
}

/** A case's workbook as the tools wrote it, and as LibreOffice has it (null without LibreOffice). */
export interface CaseWorkbook {
  written: string;
  computed: string | null;
}

/** A case's key and how its workbook is written (answering the file's path). */
export type WorkbookCase<K> = [key: K, write: () => Promise<string>];

/**
 * Writes the workbook of each case in turn (in a beforeAll) and has LibreOffice convert them
 * all at once. A case's files are then looked up by its key; looking up a case whose writing
 * failed throws that failure, so that its own test fails and the others do not.
 */
export async function caseWorkbooks<K>(cases: WorkbookCase<K>[], scratch: string): Promise<(key: K) => CaseWorkbook> {
  const written = new Map<K, { file: string } | { error: unknown }>();
  for (const [key, write] of cases) {
    try {
      written.set(key, { file: await write() });
    } catch (error) {
      written.set(key, { error });
    }
  }
  const files = [...written.values()].flatMap((w) => ("file" in w ? [w.file] : []));
  const computed = sofficeInstalled && files.length > 0 ? await libreOffice(files, scratch) : [];
  const computedOf = new Map(files.map((file, i) => [file, computed[i] ?? null]));
  return (key) => {
    const w = written.get(key);
    if (!w) throw new Error(`no workbook was written for ${JSON.stringify(key)}`);
    if ("error" in w) throw w.error;
    return { written: w.file, computed: computedOf.get(w.file) ?? null };
  };
}
