// ZIP packages for tests, written by hand so that an entry can declare another size
// than its data inflates to (the shape of a package built to exhaust its reader).
import { deflateRawSync } from "node:zlib";

export interface ZipFixtureEntry {
  name: string;
  /** The entry's content; a string is written as UTF-8. */
  data: Uint8Array | string;
  /** The uncompressed size the directory declares (the data's own size unless given). */
  declaredSize?: number;
  /** Stored instead of deflated. */
  stored?: boolean;
}

const table = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(bytes: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of bytes) c = table[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

/** The bytes of a ZIP file holding the entries in order. */
export function zipFixture(entries: readonly ZipFixtureEntry[]): Buffer {
  const locals: Buffer[] = [];
  const centrals: Buffer[] = [];
  let offset = 0;
  for (const e of entries) {
    const data = typeof e.data === "string" ? Buffer.from(e.data, "utf8") : Buffer.from(e.data);
    const packed = e.stored ? data : deflateRawSync(data, { level: 9 });
    const name = Buffer.from(e.name, "utf8");
    const size = e.declaredSize ?? data.length;
    const crc = crc32(data);
    const method = e.stored ? 0 : 8;
    const local = Buffer.alloc(30);
    local.writeUInt32LE(0x04034b50, 0);
    local.writeUInt16LE(20, 4);
    local.writeUInt16LE(0x0800, 6);
    local.writeUInt16LE(method, 8);
    local.writeUInt32LE(crc, 14);
    local.writeUInt32LE(packed.length, 18);
    local.writeUInt32LE(size, 22);
    local.writeUInt16LE(name.length, 26);
    locals.push(local, name, packed);
    const central = Buffer.alloc(46);
    central.writeUInt32LE(0x02014b50, 0);
    central.writeUInt16LE(20, 4);
    central.writeUInt16LE(20, 6);
    central.writeUInt16LE(0x0800, 8);
    central.writeUInt16LE(method, 10);
    central.writeUInt32LE(crc, 16);
    central.writeUInt32LE(packed.length, 20);
    central.writeUInt32LE(size, 24);
    central.writeUInt16LE(name.length, 28);
    central.writeUInt32LE(offset, 42);
    centrals.push(central, name);
    offset += local.length + name.length + packed.length;
  }
  const directory = Buffer.concat(centrals);
  const end = Buffer.alloc(22);
  end.writeUInt32LE(0x06054b50, 0);
  end.writeUInt16LE(entries.length, 8);
  end.writeUInt16LE(entries.length, 10);
  end.writeUInt32LE(directory.length, 12);
  end.writeUInt32LE(offset, 16);
  return Buffer.concat([...locals, directory, end]);
}

/** XML of about `bytes` bytes that deflates to almost nothing. */
export function bulkyXml(root: string, bytes: number): string {
  const unit = "<row><c><v>0</v></c></row>";
  return `<?xml version="1.0"?><${root}>${unit.repeat(Math.ceil(bytes / unit.length))}</${root}>`;
}

/** A workbook whose one sheet inflates to `sheetBytes` bytes; `declaredSize` may understate it. */
export function bulkyXlsx(sheetBytes: number, declaredSize?: number): Buffer {
  const sheet: ZipFixtureEntry = { name: "xl/worksheets/sheet1.xml", data: bulkyXml("worksheet", sheetBytes) };
  if (declaredSize !== undefined) sheet.declaredSize = declaredSize;
  return zipFixture([
    {
      name: "[Content_Types].xml",
      data: '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    },
    { name: "xl/workbook.xml", data: '<?xml version="1.0"?><workbook/>' },
    sheet,
  ]);
}

/** A Word file whose main part inflates to `bytes` bytes. */
export function bulkyDocx(bytes: number): Buffer {
  return zipFixture([
    {
      name: "[Content_Types].xml",
      data: '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types"/>',
    },
    { name: "word/document.xml", data: bulkyXml("w:document", bytes) },
  ]);
}

/**
 * A Word file that its readers open, whose main part holds about `bytes` bytes of
 * paragraphs of `text` (it deflates to a few hundred times less).
 */
export function paragraphDocx(bytes: number, text = "云雀阁文档的一段文字 lorem ipsum dolor"): Buffer {
  const w = "http://schemas.openxmlformats.org/wordprocessingml/2006/main";
  const unit = `<w:p><w:r><w:t>${text}</w:t></w:r></w:p>`;
  const count = Math.max(1, Math.ceil(bytes / Buffer.byteLength(unit)));
  return zipFixture([
    {
      name: "[Content_Types].xml",
      data:
        '<?xml version="1.0"?><Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">' +
        '<Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml"/>' +
        '<Default Extension="xml" ContentType="application/xml"/>' +
        '<Override PartName="/word/document.xml" ContentType="application/vnd.openxmlformats-officedocument.wordprocessingml.document.main+xml"/>' +
        "</Types>",
    },
    {
      name: "_rels/.rels",
      data:
        '<?xml version="1.0"?><Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">' +
        '<Relationship Id="rId1" Type="http://schemas.openxmlformats.org/officeDocument/2006/relationships/officeDocument" Target="word/document.xml"/>' +
        "</Relationships>",
    },
    { name: "word/document.xml", data: `<?xml version="1.0"?><w:document xmlns:w="${w}"><w:body>${unit.repeat(count)}</w:body></w:document>` },
  ]);
}
