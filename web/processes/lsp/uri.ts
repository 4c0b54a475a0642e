// File paths and the file URIs of the language-server protocol. Both directions know
// drive-letter paths too, so a URI a server wrote for such a path reads back the same.

// Every character outside this set is written as "%" escapes of its UTF-8 bytes.
const KEPT = /[A-Za-z0-9;,/?:@&=+$\-_.!~*'()#]/;
const encoder = new TextEncoder();

function escapeUriText(text: string): string {
  let out = "";
  for (const ch of text) {
    if (KEPT.test(ch)) {
      out += ch;
      continue;
    }
    for (const byte of encoder.encode(ch)) out += "%" + byte.toString(16).toUpperCase().padStart(2, "0");
  }
  return out;
}

export function pathToFileUri(path: string): string {
  if (path.startsWith("file://")) return path;
  const escaped = escapeUriText(path.replace(/\\/g, "/"));
  return (/^[A-Za-z]:/.test(escaped) ? "file:///" : "file://") + escaped;
}

export function fileUriToPath(uri: string): string {
  const rest = uri.startsWith("file://") ? uri.slice("file://".length) : uri;
  let decoded: string;
  try {
    // Escapes of ; / ? : @ & = + $ , # stay as they are.
    decoded = decodeURI(rest);
  } catch {
    decoded = rest;
  }
  if (/^\/[A-Za-z]:/.test(decoded)) return decoded.slice(1).replace(/\//g, "\\");
  return decoded;
}

/** The last component of a folder path ("" when it ends with a separator). */
export function folderName(root: string): string {
  const at = Math.max(root.lastIndexOf("/"), root.lastIndexOf("\\"));
  return root.slice(at + 1);
}
