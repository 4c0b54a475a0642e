// WebKit tries a selector whose last part names no class, tag or id against every element of the
// page, and one with a sibling or child-position condition then marks every parent: from then
// on a child put in at its end (a toast, a menu, a dialog in the body) restyles the child before
// it and everything in it, the whole application when the parent is the body (about 200 ms in
// the window with a long conversation). Tailwind's space-* and divide-* utilities are such rules
// (`:where(.space-y-2 > :not(:last-child))`); spacing goes by gap, dividers on the rows.
import { readdirSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";
import { describe, expect, it } from "vitest";

const ROOT = join(import.meta.dirname, "..");
const SKIP = new Set(["node_modules", "dist", "e2e", "test"]);

function sources(dir: string, out: string[] = []): string[] {
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    if (SKIP.has(entry.name)) continue;
    const path = join(dir, entry.name);
    if (entry.isDirectory()) sources(path, out);
    else if (/\.(tsx|ts|css)$/.test(entry.name) && !/\.(test|btest|itest)\.tsx?$/.test(entry.name)) out.push(path);
  }
  return out;
}

const SPACING_UTILITY = /(?<![\w-])(?:[a-z-]+:)*(?:space|divide)-[xy](?:-[\w.[\]/]+)?(?![\w-])/g;
const SIBLING_OF_ANY = /[+~]\s*\*\s*[{,]/g;

describe("the page's styles", () => {
  it("hold no rule that WebKit tries against every element with a sibling or position condition", () => {
    const found: string[] = [];
    for (const path of sources(ROOT)) {
      const text = readFileSync(path, "utf8");
      const hits = path.endsWith(".css") ? text.match(SIBLING_OF_ANY) : text.match(SPACING_UTILITY);
      for (const hit of hits ?? []) found.push(`${relative(ROOT, path)}: ${hit.trim()}`);
    }
    expect(found).toEqual([]);
  });

  it("recognise the rules they keep out", () => {
    const cases: [string, boolean][] = [
      ['className="space-y-2 text-sm"', true],
      ['className="flex md:space-x-4"', true],
      ['className="divide-y divide-border"', true],
      ['className="flex flex-col gap-2"', false],
      ['className="border-t first:border-t-0"', false],
      ["const backspace-y = 1", false],
    ];
    for (const [text, hit] of cases) expect([text, (text.match(SPACING_UTILITY) ?? []).length > 0]).toEqual([text, hit]);
    expect(".md-view > * + * { margin-top: 1em; }".match(SIBLING_OF_ANY)).not.toBeNull();
    expect(".md-view li + li { margin-top: 1em; }".match(SIBLING_OF_ANY)).toBeNull();
  });
});
