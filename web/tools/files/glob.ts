// The glob patterns of the file tools, compiled to an anchored regular expression
// over the working-folder-relative path written with "/". "**/" stands for zero
// or more whole folders, "**" elsewhere for any text, "*" for any text without
// "/", "?" for one character other than "/", and "{a,b}" for one of the
// alternatives (which may hold "*" and "?", but no braces). Everything else is
// literal: there are no character classes.

const REGEX_SPECIALS = /[.+()|[\]\\^$]/;

function wildcard(glob: string, i: number): { source: string; next: number } | null {
  const c = glob.charAt(i);
  if (c === "*") {
    if (glob.charAt(i + 1) === "*") {
      if (glob.charAt(i + 2) === "/") return { source: "(?:.*/)?", next: i + 3 };
      return { source: ".*", next: i + 2 };
    }
    return { source: "[^/]*", next: i + 1 };
  }
  if (c === "?") return { source: "[^/]", next: i + 1 };
  return null;
}

function literal(c: string): string {
  return REGEX_SPECIALS.test(c) || c === "{" || c === "}" || c === "*" || c === "?" ? `\\${c}` : c;
}

function alternative(text: string): string {
  let out = "";
  for (let i = 0; i < text.length; ) {
    const w = wildcard(text, i);
    if (w) {
      out += w.source;
      i = w.next;
    } else {
      out += literal(text.charAt(i));
      i += 1;
    }
  }
  return out;
}

/** The expression of a glob, or null when a "{" has no closing "}". */
export function compileGlob(glob: string): RegExp | null {
  let source = "";
  for (let i = 0; i < glob.length; ) {
    const c = glob.charAt(i);
    if (c === "{") {
      const close = glob.indexOf("}", i + 1);
      if (close < 0) return null;
      const options = glob.slice(i + 1, close).split(",").map(alternative);
      source += `(?:${options.join("|")})`;
      i = close + 1;
      continue;
    }
    const w = wildcard(glob, i);
    if (w) {
      source += w.source;
      i = w.next;
      continue;
    }
    source += literal(c);
    i += 1;
  }
  return new RegExp(`^${source}$`, "u");
}
