// The parts of a workbook package that the workbook component does not read or write the
// way other programs store them, mended around it.
//
// Before it reads a package: notes (cell comments) stored under other part names are
// moved to the names it looks for, note texts without formatted runs get one run, and a
// note on a cell the sheet does not list gets that (empty) cell, so that no note is lost.
// The defined names are taken out, all but the print areas and print titles, which the
// component reads into the sheets' page setup: it would keep only the names that are
// plain ranges, and all of them as names of the whole workbook.
//
// After it writes one: those names are written back as they were (each local name on
// its sheet again), each sheet's autofilter gets its hidden filter name on that sheet,
// which other programs need to keep the filter, and a print area of several areas is one
// name again (the component writes a name for each).
import type JSZip from "jszip";
import type { Workbook, Worksheet } from "exceljs";
import { CELL_REFERENCE_TEXT, columnLetters, parseCellReference, referenceText } from "./cell_reference";

type ZipModule = typeof JSZip;

let zipModule: Promise<ZipModule> | null = null;

function loadZip(): Promise<ZipModule> {
  zipModule ??= import("jszip").then((mod) => ((mod as { default?: ZipModule }).default ?? (mod as unknown as ZipModule)));
  zipModule.catch(() => {
    zipModule = null;
  });
  return zipModule;
}

/** A defined name the component does not hold, kept beside the workbook until it is written. */
export interface KeptName {
  name: string;
  /** The sheet the name belongs to; null for a name of the whole workbook. */
  sheet: Worksheet | null;
  /** What the name stands for: a formula, without "=". */
  formula: string;
  /** Its other attributes as the file had them (hidden, comment, ...), each led by a space. */
  attributes: string;
}

const keptNames = new WeakMap<Workbook, KeptName[]>();

/** The workbook's defined names that the component does not hold (changed in place by edits). */
export function keptNamesOf(workbook: Workbook): KeptName[] {
  let names = keptNames.get(workbook);
  if (!names) {
    names = [];
    keptNames.set(workbook, names);
  }
  return names;
}

const FILTER_NAME = "_xlnm._FilterDatabase";
const PRINT_AREA = "_xlnm.Print_Area";
const PRINT_NAMES = new Set(["_xlnm.Print_Area", "_xlnm.Print_Titles"]);

// ---------------------------------------------------------------------------------------
// XML, as far as these parts need it: tags found by a scan that knows quoted attribute
// values, comments, CDATA and processing instructions.

interface Tag {
  start: number;
  end: number;
  /** The element's name, "" for a comment, CDATA or instruction. */
  name: string;
  closing: boolean;
  selfClosing: boolean;
  text: string;
}

const TOKEN =
  /<!--[\s\S]*?-->|<!\[CDATA\[[\s\S]*?\]\]>|<\?[\s\S]*?\?>|<![^>]*>|<(\/?)([^\s/>!?]+)((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)\s*(\/?)>/g;

function tags(xml: string): Tag[] {
  const out: Tag[] = [];
  for (const m of xml.matchAll(TOKEN)) {
    out.push({
      start: m.index,
      end: m.index + m[0].length,
      name: m[2] ?? "",
      closing: m[1] === "/",
      selfClosing: m[4] === "/",
      text: m[0],
    });
  }
  return out;
}

function attribute(tagText: string, name: string): string | null {
  const m = new RegExp(`\\s${name.replace(/[.:]/g, "\\$&")}\\s*=\\s*(?:"([^"]*)"|'([^']*)')`).exec(tagText);
  if (!m) return null;
  return decodeXml(m[1] ?? m[2] ?? "");
}

const ENTITIES: Record<string, string> = { amp: "&", lt: "<", gt: ">", quot: '"', apos: "'" };

function decodeXml(text: string): string {
  return text.replace(/&(#x[0-9a-fA-F]+|#[0-9]+|[a-z]+);/g, (whole, ref: string) => {
    if (ref.startsWith("#x")) return String.fromCodePoint(parseInt(ref.slice(2), 16));
    if (ref.startsWith("#")) return String.fromCodePoint(parseInt(ref.slice(1), 10));
    return ENTITIES[ref] ?? whole;
  });
}

function escapeText(text: string): string {
  return text.replace(/&/g, "&amp;").replace(/</g, "&lt;").replace(/>/g, "&gt;");
}

function escapeAttribute(text: string): string {
  return escapeText(text).replace(/"/g, "&quot;");
}

interface Edit {
  start: number;
  end: number;
  text: string;
}

/**
 * The text with the edits made. They do not overlap; insertions at one place keep their
 * order and come before a replacement starting there.
 */
function applyEdits(xml: string, edits: Edit[]): string {
  const parts: string[] = [];
  let at = 0;
  const inserts = (e: Edit) => (e.start === e.end ? 0 : 1);
  for (const e of edits.map((e, i) => ({ e, i })).sort((a, b) => a.e.start - b.e.start || inserts(a.e) - inserts(b.e) || a.i - b.i)) {
    parts.push(xml.slice(at, e.e.start), e.e.text);
    at = e.e.end;
  }
  parts.push(xml.slice(at));
  return parts.join("");
}

/** The element starting at tag `i`: the index of its closing tag (itself when it closes itself). */
function closingIndex(list: Tag[], i: number): number {
  const open = list[i]!;
  if (open.selfClosing) return i;
  let depth = 0;
  for (let j = i + 1; j < list.length; j++) {
    const t = list[j]!;
    if (t.name !== open.name || t.selfClosing) continue;
    if (!t.closing) depth++;
    else if (depth-- === 0) return j;
  }
  return list.length - 1;
}

// ---------------------------------------------------------------------------------------
// Parts and their relationships.

interface Relationship {
  tag: Tag;
  type: string;
  /** The part it points at, a path inside the package. */
  part: string;
}

function resolvePart(fromFolder: string, target: string): string {
  const segments = target.startsWith("/") ? [] : fromFolder.split("/").filter((s) => s !== "");
  for (const s of target.split("/")) {
    if (s === "" || s === ".") continue;
    if (s === "..") segments.pop();
    else segments.push(s);
  }
  return segments.join("/");
}

function relationships(xml: string, fromFolder: string): Relationship[] {
  return tags(xml)
    .filter((t) => t.name === "Relationship" && !t.closing && attribute(t.text, "TargetMode") !== "External")
    .map((tag) => ({ tag, type: attribute(tag.text, "Type") ?? "", part: resolvePart(fromFolder, attribute(tag.text, "Target") ?? "") }));
}

const COMMENTS_TYPE = /\/comments$/;
const VML_TYPE = /\/vmlDrawing$/;

/** A cell's address as the package's parts write it ("B7"): no "$". */
function cellAddress(ref: string): { row: number; col: number } | null {
  const at = parseCellReference(ref);
  return at && !at.colAbsolute && !at.rowAbsolute ? at : null;
}

/** The note texts with a run each where the file has the text bare (the component reads runs only). */
function notesWithRuns(xml: string): string {
  const list = tags(xml);
  const edits: Edit[] = [];
  for (let i = 0; i < list.length; i++) {
    const t = list[i]!;
    if (t.name !== "text" || t.closing || t.selfClosing) continue;
    const end = closingIndex(list, i);
    for (let j = i + 1; j < end; j++) {
      const child = list[j]!;
      if (child.closing) continue;
      const last = closingIndex(list, j);
      if (child.name === "t") {
        edits.push({ start: child.start, end: child.start, text: "<r>" }, { start: list[last]!.end, end: list[last]!.end, text: "</r>" });
      }
      j = last;
    }
    i = end;
  }
  return edits.length === 0 ? xml : applyEdits(xml, edits);
}

function noteCells(xml: string): string[] {
  return tags(xml)
    .filter((t) => t.name === "comment" && !t.closing)
    .map((t) => attribute(t.text, "ref") ?? "")
    .filter((ref) => cellAddress(ref) !== null);
}

/**
 * The styles part with a copy of the first cell format appended, and the copy's index; null
 * when the part has no cell formats. An empty cell reads as having no cell of its own unless
 * it has a format other than the first: a note's cell gets this one.
 */
function withNoteFormat(xml: string): { xml: string; index: number } | null {
  const list = tags(xml);
  const at = list.findIndex((t) => t.name === "cellXfs" && !t.closing);
  if (at < 0 || list[at]!.selfClosing) return null;
  const end = closingIndex(list, at);
  let first: string | null = null;
  let count = 0;
  for (let i = at + 1; i < end; i++) {
    const t = list[i]!;
    if (t.name !== "xf" || t.closing) continue;
    const close = closingIndex(list, i);
    first ??= xml.slice(t.start, list[close]!.end);
    count++;
    i = close;
  }
  if (first === null) return null;
  const open = list[at]!;
  const counted = open.text.replace(/(\scount\s*=\s*)(?:"[^"]*"|'[^']*')/, `$1"${count + 1}"`);
  return {
    xml: applyEdits(xml, [
      { start: open.start, end: open.end, text: counted },
      { start: list[end]!.start, end: list[end]!.start, text: first },
    ]),
    index: count,
  };
}

// The tags of a sheet's cell table that say where rows and cells are (a sheet may hold
// millions of cells: their contents are not scanned).
const SHEET_DATA_TAGS = /<sheetData(?=[\s/>])[^>]*>|<\/sheetData>|<row(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*>|<c(?=[\s/>])(?:[^>"']|"[^"]*"|'[^']*')*>/g;
const VALUE_START = /^\s*<(?:v|f|is)[\s/>]/;

/**
 * The sheet with a cell of format `format` for each of `refs` it does not list, and that
 * format on each of them it lists empty and without a format of its own: the component
 * keeps a note only on such a cell. As it was when a row or cell of a note's row has no
 * number.
 */
function withNoteCells(xml: string, refs: string[], format: () => number | null): string {
  const wanted = new Map<number, Map<number, string>>();
  for (const ref of new Set(refs)) {
    const at = cellAddress(ref)!;
    const cols = wanted.get(at.row) ?? new Map<number, string>();
    cols.set(at.col, ref);
    wanted.set(at.row, cols);
  }
  if (wanted.size === 0) return xml;
  interface CellAt {
    col: number;
    start: number;
    end: number;
    text: string;
  }
  interface RowAt {
    row: number;
    start: number;
    end: number;
    text: string;
    cells: CellAt[];
  }
  let dataOpen: { start: number; end: number; selfClosing: boolean } | null = null;
  let dataClose = -1;
  const rows = new Map<number, RowAt>();
  const rowStarts: [number, number][] = [];
  let current: RowAt | null = null;
  for (const m of xml.matchAll(SHEET_DATA_TAGS)) {
    const text = m[0];
    const start = m.index;
    if (text.startsWith("<sheetData")) {
      dataOpen = { start, end: start + text.length, selfClosing: text.endsWith("/>") };
      if (dataOpen.selfClosing) break;
    } else if (text.startsWith("</sheetData")) {
      dataClose = start;
      break;
    } else if (dataOpen === null) {
      continue;
    } else if (text.startsWith("<row")) {
      const row = Number(attribute(text, "r"));
      if (!Number.isInteger(row) || row < 1) return xml;
      rowStarts.push([row, start]);
      current = wanted.has(row) ? { row, start, end: start + text.length, text, cells: [] } : null;
      if (current) rows.set(row, current);
    } else if (current) {
      const at = cellAddress(attribute(text, "r") ?? "");
      if (!at) return xml;
      current.cells.push({ col: at.col, start, end: start + text.length, text });
    }
  }
  if (dataOpen === null || (!dataOpen.selfClosing && dataClose < 0)) return xml;

  const edits: Edit[] = [];
  let index: number | null | undefined;
  const noteFormat = () => (index === undefined ? (index = format()) : index);
  const cellText = (ref: string, f: number) => `<c r="${ref}" s="${f}"/>`;
  const newRows: [number, string][] = [];
  for (const [rowNumber, cols] of [...wanted].sort((a, b) => a[0] - b[0])) {
    const row = rows.get(rowNumber);
    const absent: [number, string][] = [];
    for (const [col, ref] of [...cols].sort((a, b) => a[0] - b[0])) {
      const cell = row?.cells.find((c) => c.col === col);
      if (!cell) {
        absent.push([col, ref]);
        continue;
      }
      const s = attribute(cell.text, "s");
      const empty = cell.text.endsWith("/>") || !VALUE_START.test(xml.slice(cell.end, cell.end + 64));
      if (!empty || (s !== null && Number(s) > 0)) continue;
      const f = noteFormat();
      if (f === null) return xml;
      const text = cell.text.replace(/\ss\s*=\s*(?:"[^"]*"|'[^']*')/, "").replace(/^<c/, `<c s="${f}"`);
      edits.push({ start: cell.start, end: cell.end, text });
    }
    if (absent.length === 0) continue;
    const f = noteFormat();
    if (f === null) return xml;
    if (!row) {
      newRows.push([rowNumber, `<row r="${rowNumber}">${absent.map(([, ref]) => cellText(ref, f)).join("")}</row>`]);
    } else if (row.text.endsWith("/>")) {
      const open = row.text.replace(/\s*\/>$/, ">");
      edits.push({ start: row.start, end: row.end, text: `${open}${absent.map(([, ref]) => cellText(ref, f)).join("")}</row>` });
    } else {
      const close = xml.indexOf("</row>", row.end);
      if (close < 0) return xml;
      for (const [col, ref] of absent) {
        const next = row.cells.find((c) => c.col > col);
        const at = next ? next.start : close;
        edits.push({ start: at, end: at, text: cellText(ref, f) });
      }
    }
  }
  if (dataOpen.selfClosing) {
    edits.push({ start: dataOpen.start, end: dataOpen.end, text: `<sheetData>${newRows.map(([, t]) => t).join("")}</sheetData>` });
  } else {
    for (const [rowNumber, text] of newRows) {
      const next = rowStarts.find(([r]) => r > rowNumber);
      const at = next ? next[1] : dataClose;
      edits.push({ start: at, end: at, text });
    }
  }
  return edits.length === 0 ? xml : applyEdits(xml, edits);
}

// ---------------------------------------------------------------------------------------
// Defined names.

/** The pieces of a formula at its commas outside quotes and brackets. */
export function unionPieces(formula: string): string[] {
  const pieces: string[] = [];
  let depth = 0;
  let quote: string | null = null;
  let from = 0;
  for (let i = 0; i < formula.length; i++) {
    const ch = formula[i]!;
    if (quote !== null) {
      if (ch === quote) quote = null;
    } else if (ch === "'" || ch === '"') quote = ch;
    else if (ch === "(" || ch === "[" || ch === "{") depth++;
    else if (ch === ")" || ch === "]" || ch === "}") depth--;
    else if (ch === "," && depth === 0) {
      pieces.push(formula.slice(from, i));
      from = i + 1;
    }
  }
  pieces.push(formula.slice(from));
  return pieces;
}

interface WrittenName {
  name: string;
  localSheetId: number | null;
  formula: string;
  attributes: string;
}

function definedNamesIn(xml: string): { names: WrittenName[]; start: number; end: number } | null {
  const list = tags(xml);
  const at = list.findIndex((t) => t.name === "definedNames" && !t.closing);
  if (at < 0) return null;
  const end = closingIndex(list, at);
  const names: WrittenName[] = [];
  for (let i = at + 1; i < end; i++) {
    const t = list[i]!;
    if (t.name !== "definedName" || t.closing) continue;
    const close = closingIndex(list, i);
    const inner = t.selfClosing ? "" : xml.slice(t.end, list[close]!.start);
    const attrs = /^<[^\s/>]+((?:\s+[^\s=/>]+\s*=\s*(?:"[^"]*"|'[^']*'))*)/.exec(t.text)?.[1] ?? "";
    const others = attrs.replace(/\s+(?:name|localSheetId)\s*=\s*(?:"[^"]*"|'[^']*')/g, "");
    const local = attribute(t.text, "localSheetId");
    names.push({
      name: attribute(t.text, "name") ?? "",
      localSheetId: local === null || !/^\d+$/.test(local.trim()) ? null : Number(local),
      formula: decodeXml(inner.replace(/<!\[CDATA\[([\s\S]*?)\]\]>/g, (_w, c: string) => escapeText(c))),
      attributes: others,
    });
    i = close;
  }
  return { names, start: list[at]!.start, end: list[end]!.end };
}

function sheetNamesIn(xml: string): string[] {
  return tags(xml)
    .filter((t) => t.name === "sheet" && !t.closing)
    .map((t) => attribute(t.text, "name") ?? "");
}

function nameXml(n: WrittenName): string {
  const local = n.localSheetId === null ? "" : ` localSheetId="${n.localSheetId}"`;
  return `<definedName name="${escapeAttribute(n.name)}"${local}${n.attributes}>${escapeText(n.formula)}</definedName>`;
}

interface NameOnLoad {
  name: string;
  /** The sheet's name, for a local name. */
  sheetName: string | null;
  formula: string;
  attributes: string;
}

/** What the component has to be read from, and the names it is not given. */
export interface PreparedPackage {
  bytes: Uint8Array;
  names: NameOnLoad[];
}

/** The package as the component reads it (the same bytes when nothing needs mending). */
export async function preparePackage(bytes: Uint8Array): Promise<PreparedPackage> {
  const Zip = await loadZip();
  let zip: JSZip;
  try {
    zip = await Zip.loadAsync(bytes);
  } catch {
    // Not a package: the component reports that in its own words.
    return { bytes, names: [] };
  }
  let changed = false;
  const names: NameOnLoad[] = [];

  const book = zip.file("xl/workbook.xml");
  if (book) {
    const xml = await book.async("string");
    const found = definedNamesIn(xml);
    if (found) {
      const sheets = sheetNamesIn(xml);
      const given: WrittenName[] = [];
      let split = false;
      for (const n of found.names) {
        if (n.name === PRINT_AREA && n.localSheetId !== null) {
          // The component reads the first area of a name only, but each name of a sheet's print area.
          const areas = unionPieces(n.formula);
          if (areas.length > 1) split = true;
          for (const area of areas) given.push({ ...n, formula: area });
          continue;
        }
        if (PRINT_NAMES.has(n.name) && n.localSheetId !== null) {
          given.push(n);
          continue;
        }
        const sheetName = n.localSheetId === null ? null : (sheets[n.localSheetId] ?? null);
        // A name of a sheet that is not there names nothing.
        if (n.localSheetId !== null && sheetName === null) continue;
        names.push({ name: n.name, sheetName, formula: n.formula, attributes: n.attributes });
      }
      if (split || given.length !== found.names.length) {
        const block = given.length === 0 ? "" : `<definedNames>${given.map(nameXml).join("")}</definedNames>`;
        zip.file("xl/workbook.xml", xml.slice(0, found.start) + block + xml.slice(found.end));
        changed = true;
      }
    }
  }

  if (await mendTables(zip)) changed = true;
  if (await mendNotes(zip)) changed = true;
  if (!changed) return { bytes, names };
  // Stored, not compressed: these bytes are only read back at once.
  const out = await zip.generateAsync({ type: "uint8array", compression: "STORE" });
  return { bytes: out, names };
}

/** Names for parts moved within the package: the first of a pattern that no part has or was given. */
function partNamer(zip: JSZip): (pattern: (n: number) => string) => string {
  const taken = new Set(Object.keys(zip.files));
  return (pattern) => {
    let n = 1;
    while (taken.has(pattern(n))) n++;
    taken.add(pattern(n));
    return pattern(n);
  };
}

const TABLE_TYPE = /\/table$/;
const TABLE_PART = /^xl\/tables\/table\d+\.xml$/;

/**
 * Puts each sheet's tables under the part names the component reads ("xl/tables/table<n>.xml",
 * named relative to the sheet: it finds no other, and fails on the sheet), and says in each
 * table what the component would otherwise read or write wrongly. Answers whether anything
 * changed.
 */
async function mendTables(zip: JSZip): Promise<boolean> {
  let changed = false;
  const fresh = partNamer(zip);
  const relsFiles = Object.keys(zip.files).filter((name) => /^xl\/worksheets\/_rels\/sheet\d+\.xml\.rels$/.test(name));
  for (const relsName of relsFiles) {
    const relsXml = await zip.file(relsName)!.async("string");
    const edits: Edit[] = [];
    for (const rel of relationships(relsXml, "xl/worksheets")) {
      if (!TABLE_TYPE.test(rel.type)) continue;
      const part = zip.file(rel.part);
      if (!part) continue;
      const target = TABLE_PART.test(rel.part) ? rel.part : fresh((n) => `xl/tables/table${n}.xml`);
      const xml = await part.async("string");
      const mended = withTableDefaults(xml);
      if (target !== rel.part) zip.remove(rel.part);
      if (target !== rel.part || mended !== xml) {
        zip.file(target, mended);
        changed = true;
      }
      const text = rel.tag.text.replace(/(\sTarget\s*=\s*)(?:"[^"]*"|'[^']*')/, `$1"../${target.slice("xl/".length)}"`);
      if (text !== rel.tag.text) edits.push({ start: rel.tag.start, end: rel.tag.end, text });
    }
    if (edits.length > 0) {
      zip.file(relsName, applyEdits(relsXml, edits));
      changed = true;
    }
  }
  return changed;
}

/**
 * A table's part with its defaults written out where the component misreads them: a header
 * row, which the format assumes when the table does not give its count (the component would
 * write the table without one), a filter column for each column of its filter, in order
 * (the component takes the n-th filter column for the n-th column and hides the button of
 * a column without one, where the format shows it), and a style element (without one the
 * component fails to write the table).
 */
function withTableDefaults(xml: string): string {
  const list = tags(xml);
  const at = list.findIndex((t) => t.name === "table" && !t.closing);
  if (at < 0 || list[at]!.selfClosing) return xml;
  const open = list[at]!;
  const edits: Edit[] = [];
  if (attribute(open.text, "headerRowCount") === null) {
    const end = open.text.length - 1;
    edits.push({ start: open.start + end, end: open.start + end, text: ' headerRowCount="1"' });
  }
  const close = closingIndex(list, at);
  const filter = list.findIndex((t, i) => i > at && i < close && t.name === "autoFilter" && !t.closing);
  if (filter >= 0) {
    const columns = list.slice(at + 1, close).filter((t) => t.name === "tableColumn" && !t.closing).length;
    const mended = withEveryFilterColumn(xml, list, filter, columns);
    if (mended !== null) edits.push(mended);
  }
  if (!list.slice(at + 1, close).some((t) => t.name === "tableStyleInfo")) {
    // After the columns, before any extension list.
    const columns = list.findIndex((t, i) => i > at && i < close && t.name === "tableColumns" && !t.closing);
    const after = columns < 0 ? list[close]!.start : list[closingIndex(list, columns)]!.end;
    edits.push({ start: after, end: after, text: '<tableStyleInfo showFirstColumn="0" showLastColumn="0" showRowStripes="0" showColumnStripes="0"/>' });
  }
  return edits.length === 0 ? xml : applyEdits(xml, edits);
}

/** The filter (at tag `at`) with a filter column for each of the first `columns` columns, in order; null when it has them already. */
function withEveryFilterColumn(xml: string, list: Tag[], at: number, columns: number): Edit | null {
  const open = list[at]!;
  const close = closingIndex(list, at);
  const byColumn = new Map<number, string>();
  const others: string[] = [];
  for (let i = at + 1; i < close; i++) {
    const t = list[i]!;
    if (t.closing || t.name === "") continue;
    const end = closingIndex(list, i);
    const text = xml.slice(t.start, list[end]!.end);
    const id = t.name === "filterColumn" ? Number(attribute(t.text, "colId")) : NaN;
    if (Number.isInteger(id) && id >= 0 && id < columns && !byColumn.has(id)) byColumn.set(id, text);
    else others.push(text);
    i = end;
  }
  const ordered = [...byColumn.keys()].every((id, n) => id === n);
  if (byColumn.size === columns && ordered) return null;
  const filterColumns = Array.from({ length: columns }, (_, id) => byColumn.get(id) ?? `<filterColumn colId="${id}" hiddenButton="0"/>`);
  const start = open.selfClosing ? open.text.replace(/\s*\/>$/, ">") : open.text;
  return { start: open.start, end: list[close]!.end, text: `${start}${filterColumns.join("")}${others.join("")}</autoFilter>` };
}

/**
 * Puts each sheet's notes and their drawing under the part names the component reads
 * ("xl/comments<n>.xml", "xl/drawings/vmlDrawing<n>.vml"), gives bare note texts a run
 * and the sheets the cells their notes are on. Answers whether anything changed.
 */
async function mendNotes(zip: JSZip): Promise<boolean> {
  let changed = false;
  const fresh = partNamer(zip);
  const moved = new Map<string, string>();
  const styles = zip.file("xl/styles.xml");
  const styled = styles ? withNoteFormat(await styles.async("string")) : null;
  const noteFormat = styled?.index ?? null;
  let formatUsed = false;
  const relsFiles = Object.keys(zip.files).filter((name) => /^xl\/worksheets\/_rels\/sheet\d+\.xml\.rels$/.test(name));
  for (const relsName of relsFiles) {
    const sheetName = relsName.replace("_rels/", "").replace(/\.rels$/, "");
    const relsXml = await zip.file(relsName)!.async("string");
    const edits: Edit[] = [];
    for (const rel of relationships(relsXml, "xl/worksheets")) {
      const isNotes = COMMENTS_TYPE.test(rel.type);
      if (!isNotes && !VML_TYPE.test(rel.type)) continue;
      const part = zip.file(rel.part);
      if (!part) {
        // The component would fail on a note part that is not there: the sheet has no notes.
        edits.push({ start: rel.tag.start, end: rel.tag.end, text: "" });
        continue;
      }
      let target = moved.get(rel.part) ?? rel.part;
      const canonical = isNotes ? /^xl\/comments\d+\.xml$/ : /^xl\/drawings\/vmlDrawing\d+\.vml$/;
      if (!canonical.test(target)) {
        target = fresh(isNotes ? (n) => `xl/comments${n}.xml` : (n) => `xl/drawings/vmlDrawing${n}.vml`);
        moved.set(rel.part, target);
      }
      if (isNotes) {
        const xml = await part.async("string");
        const mended = notesWithRuns(xml);
        if (mended !== xml || target !== rel.part) zip.file(target, mended);
        const sheet = zip.file(sheetName);
        if (sheet) {
          const sheetXml = await sheet.async("string");
          const withAll = withNoteCells(sheetXml, noteCells(xml), () => {
            formatUsed = true;
            return noteFormat;
          });
          if (withAll !== sheetXml) {
            zip.file(sheetName, withAll);
            changed = true;
          }
        }
        if (mended !== xml) changed = true;
      } else if (target !== rel.part) {
        zip.file(target, await part.async("uint8array"));
      }
      const relative = isNotes ? `../${target.slice("xl/".length)}` : `../drawings/${target.slice("xl/drawings/".length)}`;
      const text = rel.tag.text.replace(/(\sTarget\s*=\s*)(?:"[^"]*"|'[^']*')/, `$1"${relative}"`);
      if (text !== rel.tag.text) edits.push({ start: rel.tag.start, end: rel.tag.end, text });
    }
    if (edits.length > 0) {
      zip.file(relsName, applyEdits(relsXml, edits));
      changed = true;
    }
  }
  for (const [from, to] of moved) if (from !== to) zip.remove(from);
  if (formatUsed && styled) zip.file("xl/styles.xml", styled.xml);
  return changed;
}

/** Keeps the names the component was not given beside the workbook it read. */
export function keepNames(workbook: Workbook, names: NameOnLoad[]): void {
  const kept = keptNamesOf(workbook);
  kept.length = 0;
  for (const n of names) {
    const sheet = n.sheetName === null ? null : (workbook.worksheets.find((s) => s.name === n.sheetName) ?? null);
    // A name of a sheet the component does not read (a chart sheet) goes with it.
    if (n.sheetName !== null && sheet === null) continue;
    kept.push({ name: n.name, sheet, formula: n.formula, attributes: n.attributes });
  }
}

/** The sheet's autofilter as an area ("A1:D6"); null when it has none. */
export function autoFilterArea(sheet: Worksheet): string | null {
  const filter = sheet.autoFilter as unknown;
  if (typeof filter === "string") return filter === "" ? null : filter;
  if (typeof filter !== "object" || filter === null || !("from" in filter) || !("to" in filter)) return null;
  const end = (e: unknown): string => {
    if (typeof e === "string") return e;
    const { row, column } = e as { row: number; column: number };
    return `${columnLetters(column)}${row}`;
  };
  return `${end(filter.from)}:${end(filter.to)}`;
}

/** A sheet's name in quotes as formulas write it, a quote inside doubled. */
export function quotedSheet(name: string): string {
  return `'${name.replace(/'/g, "''")}'`;
}

// A print area's last area, after its sheet's name.
const PRINT_AREA_END = new RegExp(`!(${CELL_REFERENCE_TEXT}(?::${CELL_REFERENCE_TEXT})?)$`);

function absoluteArea(area: string): string {
  return area
    .split(":")
    .map((side) => {
      const at = parseCellReference(side);
      return at ? referenceText({ ...at, colAbsolute: true, rowAbsolute: true }) : side;
    })
    .join(":");
}

/**
 * The package the component wrote, with the names it does not hold written in, and without
 * the filter it writes for a table that has none (the same bytes when there is nothing to mend).
 */
export async function finishPackage(bytes: Uint8Array, workbook: Workbook): Promise<Uint8Array> {
  return withoutEmptyTableFilters(await withKeptNames(bytes, workbook), workbook);
}

/** Whether the component will write a filter for a table without one: a filter without an area. */
function hasTableWithoutFilter(workbook: Workbook): boolean {
  return workbook.worksheets.some((s) => (s.getTables() as unknown as { table: { autoFilterRef?: string } }[]).some((t) => !t.table.autoFilterRef));
}

/** The written tables without the filters that name no area. */
async function withoutEmptyTableFilters(bytes: Uint8Array, workbook: Workbook): Promise<Uint8Array> {
  if (!hasTableWithoutFilter(workbook)) return bytes;
  const Zip = await loadZip();
  const zip = await Zip.loadAsync(bytes);
  for (const name of Object.keys(zip.files).filter((n) => TABLE_PART.test(n))) {
    const xml = await zip.file(name)!.async("string");
    const list = tags(xml);
    const edits: Edit[] = [];
    for (let i = 0; i < list.length; i++) {
      const t = list[i]!;
      if (t.name !== "autoFilter" || t.closing || attribute(t.text, "ref") !== null) continue;
      const end = closingIndex(list, i);
      edits.push({ start: t.start, end: list[end]!.end, text: "" });
      i = end;
    }
    if (edits.length > 0) zip.file(name, applyEdits(xml, edits));
  }
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}

async function withKeptNames(bytes: Uint8Array, workbook: Workbook): Promise<Uint8Array> {
  const kept = keptNames.get(workbook) ?? [];
  const filtered = workbook.worksheets.filter((s) => autoFilterArea(s) !== null);
  const printMended = workbook.worksheets.some((s) => {
    const setup = s.pageSetup as { printArea?: string; printTitlesRow?: string; printTitlesColumn?: string } | undefined;
    return (setup?.printArea ?? "").includes("&&") || (s.name.includes("'") && Boolean(setup?.printArea || setup?.printTitlesRow || setup?.printTitlesColumn));
  });
  if (kept.length === 0 && filtered.length === 0 && !printMended) return bytes;
  const Zip = await loadZip();
  const zip = await Zip.loadAsync(bytes);
  const book = zip.file("xl/workbook.xml");
  if (!book) return bytes;
  const xml = await book.async("string");
  const order = sheetNamesIn(xml);
  const indexOf = (sheet: Worksheet) => order.indexOf(sheet.name);
  const written = definedNamesIn(xml);
  const names: WrittenName[] = [];
  for (const n of kept) {
    const local = n.sheet === null ? null : indexOf(n.sheet);
    // The name of a deleted sheet went with it.
    if (local === -1) continue;
    names.push({ name: n.name, localSheetId: local, formula: n.formula, attributes: n.attributes });
  }
  for (const sheet of filtered) {
    const local = indexOf(sheet);
    if (local < 0) continue;
    const formula = `${quotedSheet(sheet.name)}!${absoluteArea(autoFilterArea(sheet)!)}`;
    const own = names.find((n) => n.name === FILTER_NAME && n.localSheetId === local);
    if (own) own.formula = formula;
    else names.push({ name: FILTER_NAME, localSheetId: local, formula, attributes: ' hidden="1"' });
  }
  // The component's own names (print areas, and names set on it in code) after these, each name once in its scope.
  const scope = (n: WrittenName) => `${n.localSheetId ?? ""}\u0000${n.name.toLowerCase()}`;
  const seen = new Set(names.map(scope));
  const own = new Map<string, WrittenName>();
  for (const n of written?.names ?? []) {
    if (seen.has(scope(n))) continue;
    // The component writes a sheet's name in quotes as it stands, a quote in it not doubled.
    const sheet = n.localSheetId === null ? undefined : order[n.localSheetId];
    let formula = sheet?.includes("'") ? n.formula.split(`'${sheet}'!`).join(`${quotedSheet(sheet)}!`) : n.formula;
    // And a print area's rows relative ("$A1:$B5"), which they are not.
    if (n.name === PRINT_AREA) formula = formula.replace(PRINT_AREA_END, (_w, area: string) => `!${absoluteArea(area)}`);
    // And a print area of several areas as one name each: one name lists them.
    const same = own.get(scope(n));
    if (same) same.formula += `,${formula}`;
    else {
      const next = { ...n, formula };
      own.set(scope(n), next);
      names.push(next);
    }
  }
  const block = names.length === 0 ? "" : `<definedNames>${names.map(nameXml).join("")}</definedNames>`;
  let next: string;
  if (written) next = xml.slice(0, written.start) + block + xml.slice(written.end);
  else {
    // Defined names follow the sheets.
    const list = tags(xml);
    const sheetsAt = list.findIndex((t) => t.name === "sheets" && !t.closing);
    if (sheetsAt < 0) return bytes;
    const after = list[closingIndex(list, sheetsAt)]!.end;
    next = xml.slice(0, after) + block + xml.slice(after);
  }
  zip.file("xl/workbook.xml", next);
  return zip.generateAsync({ type: "uint8array", compression: "DEFLATE" });
}
