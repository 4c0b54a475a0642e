// Page bytes to Markdown: the charset of the Content-Type decodes the body (bad
// bytes become replacement characters, an unknown charset reads as UTF-8) and the
// converter (loaded on first use) turns the HTML into Markdown.
import type TurndownService from "turndown";

/** The charset parameter of a Content-Type (letters, digits, "_" and "-"), or "utf-8". */
export function charsetOf(contentType: string): string {
  const m = /;\s*charset\s*=\s*["']?([A-Za-z0-9_-]+)/i.exec(contentType);
  return m ? m[1]! : "utf-8";
}

export function decodeBody(bytes: Uint8Array, contentType: string): string {
  let decoder: TextDecoder;
  try {
    decoder = new TextDecoder(charsetOf(contentType), { fatal: false });
  } catch {
    decoder = new TextDecoder("utf-8", { fatal: false });
  }
  return decoder.decode(bytes);
}

let converter: Promise<TurndownService> | null = null;

function loadConverter(): Promise<TurndownService> {
  converter ??= import("turndown").then(({ default: Turndown }) => {
    const service = new Turndown({
      headingStyle: "atx",
      codeBlockStyle: "fenced",
      fence: "```",
      hr: "---",
      bulletListMarker: "*",
      emDelimiter: "_",
      strongDelimiter: "**",
      linkStyle: "inlined",
      br: "  ",
    });
    service.remove(["script", "style"]);
    return service;
  });
  return converter;
}

/** The page's Markdown, trimmed. */
export async function htmlToMarkdown(html: string): Promise<string> {
  const service = await loadConverter();
  return service.turndown(html).trim();
}
