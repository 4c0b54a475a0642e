// Sizes of diagram SVG texts, read from their first svg tag.

export interface Size {
  width: number;
  height: number;
}

const SVG_TAG = /<svg\b[^>]*>/i;

function attribute(tag: string, name: string): string | undefined {
  const match = new RegExp(`\\s${name}\\s*=\\s*("([^"]*)"|'([^']*)')`, "i").exec(tag);
  return match ? (match[2] ?? match[3]) : undefined;
}

function viewBox(tag: string): { x: number; y: number; width: number; height: number } | null {
  const text = attribute(tag, "viewBox");
  if (text === undefined) return null;
  const parts = text.trim().split(/[\s,]+/);
  if (parts.length !== 4) return null;
  const [x, y, width, height] = parts.map(Number) as [number, number, number, number];
  if (![x, y, width, height].every(Number.isFinite) || width <= 0 || height <= 0) return null;
  return { x, y, width, height };
}

function numericAttribute(tag: string, name: string): number | null {
  const text = attribute(tag, name)?.trim();
  if (text === undefined || !/^\d+(\.\d+)?(px)?$/.test(text)) return null;
  const value = parseFloat(text);
  return value > 0 ? value : null;
}

function firstTag(svg: string): string | null {
  return SVG_TAG.exec(svg)?.[0] ?? null;
}

/** The viewBox size when valid, else the width and height attributes when both are above 0. */
export function svgSize(svg: string): Size | null {
  const tag = firstTag(svg);
  if (tag === null) return null;
  const box = viewBox(tag);
  if (box) return { width: box.width, height: box.height };
  const width = numericAttribute(tag, "width");
  const height = numericAttribute(tag, "height");
  return width !== null && height !== null ? { width, height } : null;
}

function withoutAttributes(tag: string, names: string[]): string {
  return names.reduce((t, name) => t.replace(new RegExp(`\\s${name}\\s*=\\s*("[^"]*"|'[^']*')`, "gi"), ""), tag);
}

function setSize(svg: string, tag: string, size: Size, drop: string[]): string {
  const bare = withoutAttributes(tag, drop);
  const sized = bare.replace(/^<svg\b/i, `<svg width="${size.width}" height="${size.height}"`);
  return svg.replace(tag, sized);
}

/**
 * Width and height from the viewBox (when it holds four finite numbers, none negative, with a
 * size above 0) in place of the renderer's width, height and style; else the SVG unchanged.
 */
export function normalizeSvg(svg: string): string {
  const tag = firstTag(svg);
  if (tag === null) return svg;
  const box = viewBox(tag);
  if (!box || box.x < 0 || box.y < 0) return svg;
  return setSize(svg, tag, box, ["width", "height", "style"]);
}

/** The PNG picture's canvas: the diagram's size (else 800 × 600) times 3, rounded, at least 1. */
export function pngCanvasSize(svg: string): Size {
  const size = svgSize(svg) ?? { width: 800, height: 600 };
  return {
    width: Math.max(1, Math.round(size.width * 3)),
    height: Math.max(1, Math.round(size.height * 3)),
  };
}

/** The SVG with its width and height set to the canvas size. */
export function sizedForCanvas(svg: string, canvas: Size): string {
  const tag = firstTag(svg);
  return tag === null ? svg : setSize(svg, tag, canvas, ["width", "height"]);
}

/** A PNG picture of the SVG, three times its size, on a white ground. */
export async function svgToPng(svg: string): Promise<Uint8Array> {
  const canvasSize = pngCanvasSize(svg);
  const canvas = document.createElement("canvas");
  canvas.width = canvasSize.width;
  canvas.height = canvasSize.height;
  const ctx = canvas.getContext("2d");
  if (!ctx) throw new Error("无法创建 canvas 2d 上下文");
  const image = new Image();
  const loaded = new Promise<void>((resolve, reject) => {
    image.onload = () => resolve();
    image.onerror = () => reject(new Error("SVG 加载失败 — Mermaid SVG 可能含浏览器不识别的元素"));
  });
  image.src = `data:image/svg+xml;charset=utf-8,${encodeURIComponent(sizedForCanvas(svg, canvasSize))}`;
  await loaded;
  ctx.imageSmoothingEnabled = true;
  ctx.imageSmoothingQuality = "high";
  ctx.fillStyle = "#ffffff";
  ctx.fillRect(0, 0, canvasSize.width, canvasSize.height);
  ctx.drawImage(image, 0, 0, canvasSize.width, canvasSize.height);
  const blob = await new Promise<Blob | null>((resolve) => canvas.toBlob(resolve, "image/png"));
  if (!blob) throw new Error("canvas.toBlob 失败");
  return new Uint8Array(await blob.arrayBuffer());
}
