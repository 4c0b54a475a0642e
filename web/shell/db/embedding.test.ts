import { describe, expect, it } from "vitest";
import { readEmbedding } from "./embedding";

const ONE = [0, 0, 128, 63]; // the little-endian 32-bit float 1.0

describe("readEmbedding", () => {
  it.each<[string, unknown, number[] | null]>([
    ["null", null, null],
    ["a missing value", undefined, null],
    ["a list of numbers", ONE, ONE],
    ["the JSON text of a list", "[0,0,128,63]", ONE],
    ["the JSON text of a list with spaces", "[0, 0, 128, 63]", ONE],
    ["standard base64", "AACAPw==", ONE],
    ["base64 without padding", "AACAPw", ONE],
    ["URL-safe base64 without padding", "-_-_", [0xfb, 0xff, 0xbf]],
    ["an empty list", [], []],
    ["a number", 42, null],
    ["a boolean", true, null],
    ["an object", { 0: 1 }, null],
    ["a list that holds other kinds", [1, "2"], null],
  ])("reads %s", (_name, value, expected) => {
    const bytes = readEmbedding(value);
    expect(bytes === null ? null : Array.from(bytes)).toEqual(expected);
  });

  it("gives back a byte array unchanged", () => {
    const bytes = new Uint8Array(ONE);
    expect(readEmbedding(bytes)).toBe(bytes);
  });

  it("reads the URL-safe form the same as the standard one", () => {
    expect(readEmbedding("-_-_")).toEqual(readEmbedding("+/+/"));
  });

  it.each(["not base64!", "[0,0,128", "A"])("fails on the text %j, which is neither a JSON list nor base64", (text) => {
    expect(() => readEmbedding(text)).toThrow();
  });
});
