// The size check of an office file (a ZIP package of XML parts) before any reader
// unpacks it. A small file can declare, or merely inflate to, hundreds of
// megabytes, and the readers build trees many times that size in memory. The
// check reads the package's directory, refuses declared sizes above the bounds,
// and then inflates every entry once without keeping it, stopping as soon as an
// entry yields more than it declares (the readers do not heed the declared size).
// The sidecar applies the same bounds to the files it reads.

/** The bounds: the XML parts together, every entry together, and the number of entries. */
export interface OfficeUnpackLimits {
  xmlBytes: number;
  totalBytes: number;
  /** Entries of the package at most (absent: the production bound). */
  entries?: number;
}

/** The production bounds: 64 MiB of XML parts, 512 MiB in all, 10,000 entries. */
export const OFFICE_UNPACK_LIMITS: Readonly<Required<OfficeUnpackLimits>> = Object.freeze({
  xmlBytes: 64 * 1024 * 1024,
  totalBytes: 512 * 1024 * 1024,
  entries: 10_000,
});

/** The refusal of a package with more entries than the bound. */
export function tooManyEntriesText(count: number, limit: number): string {
  return `文件包含的条目过多:共 ${count} 个,超过上限 ${limit} 个,已拒绝读取`;
}

interface Entry {
  name: string;
  method: number;
  compressedSize: number;
  size: number;
  localOffset: number;
}

const EOCD = 0x06054b50;
const EOCD64_LOCATOR = 0x07064b50;
const EOCD64 = 0x06064b50;
const CENTRAL = 0x02014b50;
const LOCAL = 0x04034b50;
const MAX32 = 0xffffffff;

const isXmlPart = (name: string) => /\.(xml|rels|vml)$/i.test(name);

function u64(view: DataView, at: number): number {
  return view.getUint32(at, true) + view.getUint32(at + 4, true) * 2 ** 32;
}

/**
 * The package's entries from its central directory; null when the bytes are no ZIP (its
 * reader reports that). More entries than `maxEntries` are refused before any is read.
 */
function entriesOf(bytes: Uint8Array, maxEntries: number): Entry[] | null {
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  let eocd = -1;
  for (let at = bytes.length - 22; at >= Math.max(0, bytes.length - 22 - 0xffff); at--) {
    if (view.getUint32(at, true) === EOCD) {
      eocd = at;
      break;
    }
  }
  if (eocd < 0) return null;
  let count = view.getUint16(eocd + 10, true);
  let offset = view.getUint32(eocd + 16, true);
  const locator = eocd - 20;
  if (locator >= 0 && view.getUint32(locator, true) === EOCD64_LOCATOR) {
    const at = u64(view, locator + 8);
    if (at + 56 <= bytes.length && view.getUint32(at, true) === EOCD64) {
      count = u64(view, at + 32);
      offset = u64(view, at + 48);
    }
  }
  if (count > maxEntries) throw new Error(tooManyEntriesText(count, maxEntries));
  const entries: Entry[] = [];
  let at = offset;
  for (let i = 0; i < count; i++) {
    if (at + 46 > bytes.length || view.getUint32(at, true) !== CENTRAL) return null;
    const nameLength = view.getUint16(at + 28, true);
    const extraLength = view.getUint16(at + 30, true);
    const commentLength = view.getUint16(at + 32, true);
    const name = new TextDecoder().decode(bytes.subarray(at + 46, at + 46 + nameLength));
    let compressedSize = view.getUint32(at + 20, true);
    let size = view.getUint32(at + 24, true);
    let localOffset = view.getUint32(at + 42, true);
    // Sizes of 0xFFFFFFFF are in the ZIP64 extra field, in this order.
    let extra = at + 46 + nameLength;
    const extraEnd = Math.min(extra + extraLength, bytes.length);
    while (extra + 4 <= extraEnd) {
      const id = view.getUint16(extra, true);
      const length = view.getUint16(extra + 2, true);
      if (id === 0x0001) {
        let field = extra + 4;
        const fieldEnd = Math.min(field + length, extraEnd);
        if (size === MAX32 && field + 8 <= fieldEnd) {
          size = u64(view, field);
          field += 8;
        }
        if (compressedSize === MAX32 && field + 8 <= fieldEnd) {
          compressedSize = u64(view, field);
          field += 8;
        }
        if (localOffset === MAX32 && field + 8 <= fieldEnd) localOffset = u64(view, field);
      }
      extra += 4 + length;
    }
    entries.push({ name, method: view.getUint16(at + 10, true), compressedSize, size, localOffset });
    at += 46 + nameLength + extraLength + commentLength;
  }
  return entries;
}

function tooLarge(what: string, size: number, limit: number): Error {
  return new Error(`文件解压后过大:${what}共 ${size} 字节,超过上限 ${limit} 字节,已拒绝读取`);
}

/** Compressed bytes handed to the inflater at a time, so that no step can yield much at once. */
const FEED_BYTES = 1024;

/** Inflates one entry without keeping it; false as soon as it yields more than it declares. */
async function inflatesWithin(data: Uint8Array, declared: number): Promise<boolean> {
  let fed = 0;
  const source = new ReadableStream<BufferSource>({
    pull(controller) {
      if (fed >= data.length) {
        controller.close();
        return;
      }
      controller.enqueue(data.slice(fed, fed + FEED_BYTES));
      fed += FEED_BYTES;
    },
  });
  const reader = source.pipeThrough(new DecompressionStream("deflate-raw")).getReader();
  let produced = 0;
  try {
    for (;;) {
      const { done, value } = await reader.read();
      if (done) return true;
      produced += value.byteLength;
      if (produced > declared) return false;
    }
  } catch {
    // A damaged stream is the reader's to report.
    return true;
  } finally {
    reader.cancel().catch(() => undefined);
  }
}

/**
 * Throws, with the reason, when the package would unpack beyond the bounds;
 * resolves for a package within them and for bytes that are no ZIP at all. An
 * abort of `signal` ends the check between two entries (rejecting with its reason).
 */
export async function checkOfficePackage(
  bytes: Uint8Array,
  limits: OfficeUnpackLimits = OFFICE_UNPACK_LIMITS,
  signal?: AbortSignal,
): Promise<void> {
  const entries = entriesOf(bytes, limits.entries ?? OFFICE_UNPACK_LIMITS.entries);
  if (entries === null) return;
  let xml = 0;
  let total = 0;
  for (const e of entries) {
    total += e.size;
    if (isXmlPart(e.name)) xml += e.size;
  }
  if (xml > limits.xmlBytes) throw tooLarge("XML 部分", xml, limits.xmlBytes);
  if (total > limits.totalBytes) throw tooLarge("", total, limits.totalBytes);
  const view = new DataView(bytes.buffer, bytes.byteOffset, bytes.byteLength);
  for (const e of entries) {
    signal?.throwIfAborted();
    const at = e.localOffset;
    if (at + 30 > bytes.length || view.getUint32(at, true) !== LOCAL) continue;
    const start = at + 30 + view.getUint16(at + 26, true) + view.getUint16(at + 28, true);
    const data = bytes.subarray(start, Math.min(bytes.length, start + e.compressedSize));
    const within = e.method === 8 ? await inflatesWithin(data, e.size) : data.length <= e.size;
    if (!within) throw new Error(`文件解压后过大:${e.name} 解压出的数据超过它声明的 ${e.size} 字节,已拒绝读取`);
  }
}
