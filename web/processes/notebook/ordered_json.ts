// JSON read and written back as the file had it: objects keep their keys in the file's
// order (numeric keys included, which plain objects would move to the front) and numbers
// keep their literal text ("1.0" stays "1.0", big integers keep every digit).

/** A number as the file wrote it. */
export class JsonNumber {
  constructor(readonly literal: string) {}
  valueOf(): number {
    return Number(this.literal);
  }
}

export type JsonValue = null | boolean | string | number | JsonNumber | JsonValue[] | JsonObject;
export type JsonObject = Map<string, JsonValue>;

export function isJsonObject(value: unknown): value is JsonObject {
  return value instanceof Map;
}

export class JsonSyntaxError extends Error {}

/** Parses JSON text; objects become maps in the text's key order, numbers keep their literal. */
export function parseOrderedJson(text: string): JsonValue {
  let i = 0;
  const fail = (what: string): never => {
    throw new JsonSyntaxError(`${what} at position ${i}`);
  };
  const space = () => {
    while (i < text.length && (text[i] === " " || text[i] === "\t" || text[i] === "\n" || text[i] === "\r")) i++;
  };
  const literal = (word: string, value: JsonValue): JsonValue => {
    if (text.startsWith(word, i)) {
      i += word.length;
      return value;
    }
    return fail("Unexpected token");
  };
  const string = (): string => {
    const start = i;
    i++; // the opening quote
    while (i < text.length && text[i] !== '"') {
      if (text[i] === "\\") i++;
      else if (text.charCodeAt(i) < 0x20) fail("Bad control character in string literal");
      i++;
    }
    if (i >= text.length) fail("Unterminated string");
    i++;
    // The literal, escapes and all, is valid JSON for the platform's own parser.
    return JSON.parse(text.slice(start, i)) as string;
  };
  const number = (): JsonNumber => {
    const m = /-?(?:0|[1-9]\d*)(?:\.\d+)?(?:[eE][+-]?\d+)?/y;
    m.lastIndex = i;
    const found = m.exec(text);
    if (!found || found[0] === "" || found[0] === "-") return fail("Unexpected token");
    i += found[0].length;
    return new JsonNumber(found[0]);
  };
  const value = (): JsonValue => {
    space();
    const ch = text[i];
    if (ch === "{") {
      i++;
      const out: JsonObject = new Map();
      space();
      if (text[i] === "}") {
        i++;
        return out;
      }
      for (;;) {
        space();
        if (text[i] !== '"') fail("Expected property name");
        const key = string();
        space();
        if (text[i] !== ":") fail("Expected ':' after property name");
        i++;
        out.set(key, value());
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "}") {
          i++;
          return out;
        }
        fail("Expected ',' or '}' after property value");
      }
    }
    if (ch === "[") {
      i++;
      const out: JsonValue[] = [];
      space();
      if (text[i] === "]") {
        i++;
        return out;
      }
      for (;;) {
        out.push(value());
        space();
        if (text[i] === ",") {
          i++;
          continue;
        }
        if (text[i] === "]") {
          i++;
          return out;
        }
        fail("Expected ',' or ']' after array element");
      }
    }
    if (ch === '"') return string();
    if (ch === "t") return literal("true", true);
    if (ch === "f") return literal("false", false);
    if (ch === "n") return literal("null", null);
    if (ch === "-" || (ch !== undefined && ch >= "0" && ch <= "9")) return number();
    return fail(ch === undefined ? "Unexpected end of JSON input" : "Unexpected token");
  };
  const result = value();
  space();
  if (i < text.length) fail("Unexpected non-whitespace character after JSON");
  return result;
}

/**
 * The value as JSON text indented by `indent` blanks a level, in the layout of the
 * platform's own writer: empty lists and objects as "[]" and "{}", numbers as read.
 */
export function stringifyOrderedJson(value: JsonValue, indent: number): string {
  const pad = (depth: number) => "\n" + " ".repeat(indent * depth);
  const write = (v: JsonValue, depth: number): string => {
    if (v instanceof JsonNumber) return v.literal;
    if (Array.isArray(v)) {
      if (v.length === 0) return "[]";
      return "[" + v.map((item) => pad(depth + 1) + write(item, depth + 1)).join(",") + pad(depth) + "]";
    }
    if (isJsonObject(v)) {
      if (v.size === 0) return "{}";
      const entries = [...v].map(([key, item]) => pad(depth + 1) + JSON.stringify(key) + ": " + write(item, depth + 1));
      return "{" + entries.join(",") + pad(depth) + "}";
    }
    return JSON.stringify(v);
  };
  return write(value, 0);
}
