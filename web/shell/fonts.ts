// The styles' font lists name the families of every desktop, each list's first installed one
// being the face used. WebKit asks fontconfig for every family of a list it meets that is absent
// (about 65 ms of the first layout for the five of one list that no Linux desktop has). Where the
// window's host names the installed families, the lists are cut to those and to the generic
// names, in their order: the face used stays the same.
import { installedFontFamilies } from "../platform/fonts";

const LISTS = ["--font-sans", "--font-mono", "--font-serif"];
const GENERIC = new Set(["serif", "sans-serif", "monospace", "cursive", "fantasy", "system-ui", "ui-serif", "ui-sans-serif", "ui-monospace", "ui-rounded", "emoji", "math", "fangsong"]);

/** The families of `list` (a CSS font-family value) that are generic or in `installed`, in order. */
export function installedOnly(list: string, installed: ReadonlySet<string>): string {
  return list
    .split(",")
    .map((family) => family.trim())
    .filter((family) => {
      const name = family.replace(/^(["'])(.*)\1$/, "$2").toLowerCase();
      return GENERIC.has(name) || installed.has(name);
    })
    .join(", ");
}

/** Sets the root's font lists to their installed families, where the host names them. */
export function keepInstalledFonts(root: HTMLElement = document.documentElement): void {
  const installed = installedFontFamilies();
  if (!installed) return;
  const style = getComputedStyle(root);
  for (const name of LISTS) {
    const kept = installedOnly(style.getPropertyValue(name), installed);
    if (kept !== "") root.style.setProperty(name, kept);
  }
}
