import { Buffer } from "node:buffer";
import { describe, expect, it } from "vitest";
import { base64ToBytes, bytesToBase64, decodeBase64ByTable, encodeBase64ByTable } from "./base64";

function pseudoRandomBytes(n: number, seed: number): Uint8Array {
  const out = new Uint8Array(n);
  let x = seed;
  for (let i = 0; i < n; i++) {
    x = (x * 1103515245 + 12345) >>> 0;
    out[i] = x >>> 24;
  }
  return out;
}

const allByteValues = Uint8Array.from({ length: 256 }, (_, i) => i);

const cases: [string, Uint8Array][] = [
  ["empty", new Uint8Array(0)],
  ["one byte", Uint8Array.of(0xff)],
  ["two bytes", Uint8Array.of(0x00, 0xfe)],
  ["three bytes", Uint8Array.of(0xfb, 0xff, 0xbf)],
  ["four bytes (a one-byte tail)", Uint8Array.of(1, 2, 3, 4)],
  ["five bytes (a two-byte tail)", Uint8Array.of(250, 251, 252, 253, 254)],
  ["all byte values", allByteValues],
  ["all byte values reversed, twice over", Uint8Array.from({ length: 512 }, (_, i) => 255 - (i % 256))],
  ["3 MiB + 1 of mixed bytes", pseudoRandomBytes(3 * 1024 * 1024 + 1, 7)],
  ["5 MiB + 2 of mixed bytes", pseudoRandomBytes(5 * 1024 * 1024 + 2, 11)],
];

describe("Base64", () => {
  it.each(cases)("%s: the table codec matches the standard text and round-trips", (_name, bytes) => {
    const expected = Buffer.from(bytes).toString("base64");
    const text = encodeBase64ByTable(bytes);
    expect(text === expected).toBe(true);
    expect(Buffer.from(decodeBase64ByTable(text)).equals(Buffer.from(bytes))).toBe(true);
    expect(Buffer.from(base64ToBytes(bytesToBase64(bytes))).equals(Buffer.from(bytes))).toBe(true);
  });

  it("reads text without its padding, and a view into a larger buffer", () => {
    expect(Array.from(decodeBase64ByTable("AP8"))).toEqual([0x00, 0xff]);
    expect(Array.from(decodeBase64ByTable("AQ"))).toEqual([1]);
    const view = allByteValues.subarray(10, 14);
    expect(encodeBase64ByTable(view)).toBe(Buffer.from(view).toString("base64"));
  });

  it.each([["A"], ["AB=C"], ["AB*D"], ["ABC\u00e9"], ["AAAAA"], ["A==="]])("refuses %j", (text) => {
    expect(() => decodeBase64ByTable(text)).toThrow(SyntaxError);
  });
});
