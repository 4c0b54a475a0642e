// What the two places that draw diagrams share: the page's own drawing frame (renderer.ts) and
// the drawing page the window's host keeps (drawing_page.ts).
export type Mermaid = (typeof import("mermaid"))["default"];

export function initializeRenderer(mermaid: Mermaid, theme: "dark" | "light"): void {
  mermaid.initialize({
    startOnLoad: false,
    theme: theme === "dark" ? "dark" : "default",
    fontFamily: "ui-sans-serif, system-ui, sans-serif",
    securityLevel: "strict",
  });
}

/** Draws `source` as the element `id` of `drawing`; what the renderer left of a failed drawing is taken away. */
export async function renderInto(mermaid: Mermaid, drawing: Document, id: string, source: string): Promise<string> {
  try {
    return (await mermaid.render(id, source)).svg;
  } catch (err) {
    drawing.getElementById(id)?.remove();
    drawing.getElementById(`d${id}`)?.remove();
    throw err;
  }
}

/** A failure's message: a text unchanged, anything else as JSON. */
export function failureMessage(err: unknown): string {
  if (typeof err === "string") return err;
  if (err instanceof Error) return err.message;
  try {
    const text = JSON.stringify(err);
    return text === undefined ? "(unknown render error)" : text;
  } catch {
    return "(unknown render error)";
  }
}
