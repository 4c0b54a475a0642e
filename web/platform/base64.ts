// Base64 (standard alphabet, padded) of the bytes that travel to and from the host as
// text. The engine's own codec (`Uint8Array.prototype.toBase64`, `Uint8Array.fromBase64`)
// where it has one; elsewhere a table-driven codec over the whole array, which writes the
// characters' codes into a byte array and turns that into text in one step.

const ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
const PAD = 61; // "="

/** The character code of every 6-bit value. */
const ENCODE = Uint8Array.from(ALPHABET, (c) => c.charCodeAt(0));
/** The 6-bit value of every character code below 128; 255 for a character outside the alphabet. */
const DECODE = (() => {
  const t = new Uint8Array(128).fill(255);
  for (let i = 0; i < ALPHABET.length; i++) t[ALPHABET.charCodeAt(i)] = i;
  return t;
})();

type NativeEncode = { toBase64?: () => string };
type NativeDecode = { fromBase64?: (text: string) => Uint8Array };

// The output is ASCII, which every decoder reads alike; UTF-8 has the fastest path.
const ascii = new TextDecoder();

/** Base64 of the bytes by the table (exported for tests; `bytesToBase64` picks the engine's own first). */
export function encodeBase64ByTable(bytes: Uint8Array): string {
  const n = bytes.length;
  const out = new Uint8Array(Math.ceil(n / 3) * 4);
  let o = 0;
  let i = 0;
  for (const whole = n - (n % 3); i < whole; i += 3) {
    const v = (bytes[i]! << 16) | (bytes[i + 1]! << 8) | bytes[i + 2]!;
    out[o++] = ENCODE[v >>> 18]!;
    out[o++] = ENCODE[(v >>> 12) & 63]!;
    out[o++] = ENCODE[(v >>> 6) & 63]!;
    out[o++] = ENCODE[v & 63]!;
  }
  const rest = n - i;
  if (rest > 0) {
    const v = (bytes[i]! << 16) | (rest === 2 ? bytes[i + 1]! << 8 : 0);
    out[o++] = ENCODE[v >>> 18]!;
    out[o++] = ENCODE[(v >>> 12) & 63]!;
    out[o++] = rest === 2 ? ENCODE[(v >>> 6) & 63]! : PAD;
    out[o] = PAD;
  }
  return ascii.decode(out);
}

function invalid(): never {
  throw new SyntaxError("The string to be decoded is not correctly encoded Base64.");
}

/** Bytes of Base64 text by the table (padding optional); throws on a character outside the alphabet. */
export function decodeBase64ByTable(text: string): Uint8Array {
  let end = text.length;
  if (end > 0 && text.charCodeAt(end - 1) === PAD) end--;
  if (end > 0 && text.charCodeAt(end - 1) === PAD) end--;
  if (end % 4 === 1) invalid();
  const out = new Uint8Array(Math.floor((end * 3) / 4));
  let o = 0;
  let i = 0;
  const sextet = (k: number): number => {
    const c = text.charCodeAt(k);
    const v = c < 128 ? DECODE[c]! : 255;
    if (v === 255) invalid();
    return v;
  };
  for (const whole = end - (end % 4); i < whole; i += 4) {
    const v = (sextet(i) << 18) | (sextet(i + 1) << 12) | (sextet(i + 2) << 6) | sextet(i + 3);
    out[o++] = v >>> 16;
    out[o++] = (v >>> 8) & 255;
    out[o++] = v & 255;
  }
  const rest = end - i;
  if (rest >= 2) {
    const v = (sextet(i) << 18) | (sextet(i + 1) << 12) | (rest === 3 ? sextet(i + 2) << 6 : 0);
    out[o++] = v >>> 16;
    if (rest === 3) out[o] = (v >>> 8) & 255;
  }
  return out;
}

/** Base64 text of bytes. */
export function bytesToBase64(bytes: Uint8Array): string {
  const native = (bytes as Uint8Array & NativeEncode).toBase64;
  if (typeof native === "function") return native.call(bytes);
  return encodeBase64ByTable(bytes);
}

/** Bytes of Base64 text. */
export function base64ToBytes(text: string): Uint8Array {
  const native = (Uint8Array as unknown as NativeDecode).fromBase64;
  if (typeof native === "function") return native(text);
  return decodeBase64ByTable(text);
}
