// The text codec of the file tools: the encoding a file's first bytes tell, a
// decoder that refuses invalid UTF-8, and an encoder that writes the text back in
// the same encoding with its byte-order mark. Also the shared text helpers:
// numbered lines, byte sizes and the guess of a binary file's type.

/** The encodings a file's first bytes choose between. */
export type TextEncodingKind = "utf-8" | "utf-8-bom" | "utf-16le" | "utf-16be";

export type LineEnding = "crlf" | "lf";

/** FF FE: UTF-16LE; FE FF: UTF-16BE; EF BB BF: UTF-8 with mark; anything else UTF-8. */
export function detectEncoding(bytes: Uint8Array): TextEncodingKind {
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe) return "utf-16le";
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff) return "utf-16be";
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) return "utf-8-bom";
  return "utf-8";
}

/**
 * The text of the bytes in their encoding, without the byte-order mark; null when
 * UTF-8 bytes are invalid. UTF-16 decodes leniently.
 */
export function decodeText(bytes: Uint8Array, kind: TextEncodingKind = detectEncoding(bytes)): string | null {
  if (kind === "utf-16le" || kind === "utf-16be") return new TextDecoder(kind).decode(bytes);
  try {
    return new TextDecoder("utf-8", { fatal: true }).decode(bytes);
  } catch {
    return null;
  }
}

/** The bytes of the text in the given encoding, with its byte-order mark. */
export function encodeText(text: string, kind: TextEncodingKind): Uint8Array {
  if (kind === "utf-8") return new TextEncoder().encode(text);
  if (kind === "utf-8-bom") {
    const body = new TextEncoder().encode(text);
    const out = new Uint8Array(body.length + 3);
    out.set([0xef, 0xbb, 0xbf]);
    out.set(body, 3);
    return out;
  }
  const out = new Uint8Array(2 + text.length * 2);
  const little = kind === "utf-16le";
  const view = new DataView(out.buffer);
  view.setUint16(0, 0xfeff, little);
  for (let i = 0; i < text.length; i++) view.setUint16(2 + i * 2, text.charCodeAt(i), little);
  return out;
}

/** A file's bytes decoded, with its encoding and line ending, or null for bytes that are not text. */
export interface DecodedFile {
  kind: TextEncodingKind;
  /** The text with every CRLF turned into LF. */
  text: string;
  lineEnding: LineEnding;
}

export function decodeFile(bytes: Uint8Array): DecodedFile | null {
  const kind = detectEncoding(bytes);
  const raw = decodeText(bytes, kind);
  if (raw === null) return null;
  const lineEnding: LineEnding = raw.includes("\r\n") ? "crlf" : "lf";
  return { kind, text: toLf(raw), lineEnding };
}

export function toLf(text: string): string {
  return text.replace(/\r\n/g, "\n");
}

/** Every line break as CRLF (existing CRLF stay single). */
export function toCrlf(text: string): string {
  return text.replace(/\r?\n/g, "\r\n");
}

/** Lines split at LF or CRLF. */
export function splitLines(text: string): string[] {
  return text.split(/\r?\n/);
}

/** Each line as its number right-aligned in 6 columns, "→" and the line; empty text gives empty output. */
export function formatLineNumbered(text: string, firstLine = 1): string {
  if (text === "") return "";
  return numberLines(splitLines(text), firstLine);
}

export function numberLines(lines: readonly string[], firstLine: number): string {
  return lines.map((line, i) => `${String(firstLine + i).padStart(6)}→${line}`).join("\n");
}

/** "<n> B" under 1 KiB, else kibibytes or mebibytes with one decimal. */
export function formatByteSize(n: number): string {
  if (n < 1024) return `${n} B`;
  if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} KB`;
  return `${(n / (1024 * 1024)).toFixed(1)} MB`;
}

const startsWith = (bytes: Uint8Array, head: readonly number[], at = 0): boolean =>
  head.every((b, i) => bytes[at + i] === b);
const ascii = (text: string): number[] => [...text].map((c) => c.charCodeAt(0));

const MAGIC: readonly { test: (b: Uint8Array) => boolean; type: string }[] = [
  { test: (b) => startsWith(b, [0x89, 0x50, 0x4e, 0x47]), type: "image/png" },
  { test: (b) => startsWith(b, [0xff, 0xd8, 0xff]), type: "image/jpeg" },
  { test: (b) => startsWith(b, ascii("GIF")), type: "image/gif" },
  { test: (b) => startsWith(b, ascii("%PDF")), type: "application/pdf" },
  {
    test: (b) => startsWith(b, ascii("PK")) && (b[2] === 0x03 || b[2] === 0x05 || b[2] === 0x07),
    type: "application/zip(含 office docx 系列)",
  },
  { test: (b) => startsWith(b, ascii("RIFF")) && startsWith(b, ascii("WEBP"), 8), type: "image/webp" },
  { test: (b) => startsWith(b, [0x7f, ...ascii("ELF")]), type: "application/x-elf" },
  { test: (b) => startsWith(b, ascii("MZ")), type: "application/x-msdownload" },
];

const BY_EXTENSION: Record<string, string> = {
  png: "image/png",
  jpg: "image/jpeg",
  jpeg: "image/jpeg",
  gif: "image/gif",
  webp: "image/webp",
  bmp: "image/bmp",
  svg: "image/svg+xml",
  pdf: "application/pdf",
  zip: "application/zip",
  gz: "application/gzip",
  mp3: "audio/mpeg",
  mp4: "video/mp4",
  wav: "audio/wav",
  exe: "application/x-msdownload",
  dll: "application/x-msdownload",
  so: "application/x-sharedlib",
  dylib: "application/x-mach-binary",
};

/** The type of a binary file: by magic number (8 bytes or more), else by extension; null when unknown. */
export function sniffBinaryType(path: string, bytes: Uint8Array): string | null {
  if (bytes.length >= 8) {
    for (const magic of MAGIC) if (magic.test(bytes)) return magic.type;
  }
  const dot = path.lastIndexOf(".");
  if (dot < 0) return null;
  return BY_EXTENSION[path.slice(dot + 1).toLowerCase()] ?? null;
}
