// The renderer's frame in unit tests (vi.mock("./drawing_frame")): the test's own document,
// with whatever renderer the test has put in place of "mermaid".
import type { DrawingFrame } from "../drawing_frame";

export async function openDrawingFrame(): Promise<DrawingFrame> {
  return { mermaid: (await import("mermaid")).default, document };
}
