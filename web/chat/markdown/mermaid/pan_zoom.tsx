// The diagram in a movable, zoomable layer that fits itself into the view once it has a size.
import { ZoomIn, ZoomOut } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, type RefObject } from "react";
import { TransformComponent, TransformWrapper, type ReactZoomPanPinchRef } from "react-zoom-pan-pinch";
import { svgSize, type Size } from "./svg";

const ZOOM_STEP = 1.25;
const withZoomKey = (keys: string[]) => keys.includes("Control") || keys.includes("Meta");

const LAYER = "[data-testid=mermaid-layer]";

/** The drawn SVG of a diagram card (or of its layer). */
export function drawnSvg(within: Element | null): SVGSVGElement | null {
  const layer = within?.matches(LAYER) ? within : within?.querySelector(LAYER);
  return layer?.shadowRoot?.querySelector("svg") ?? null;
}

/**
 * The diagram's SVG in a shadow root of the layer. The SVG carries a style sheet of its own;
 * in the page's document, every diagram drawn or scrolled out of the list added or took away a
 * sheet of the page's, and WebKit then restyles the whole conversation (120–290 ms in a long
 * one). A shadow root's sheets restyle only its own tree.
 */
function useShadowSvg(layer: RefObject<HTMLDivElement | null>, svg: string): void {
  useLayoutEffect(() => {
    const el = layer.current;
    if (!el) return;
    const root = el.shadowRoot ?? el.attachShadow({ mode: "open" });
    root.innerHTML = svg;
  }, [layer, svg]);
}

function diagramSize(svgText: string, layer: HTMLElement | null): Size | null {
  const fromText = svgSize(svgText);
  if (fromText) return fromText;
  const svg = drawnSvg(layer);
  if (!svg) return null;
  try {
    const box = svg.getBBox();
    return box.width > 0 && box.height > 0 ? { width: box.width, height: box.height } : null;
  } catch {
    return null;
  }
}

export function PanZoomView({ svg }: { svg: string }) {
  const api = useRef<ReactZoomPanPinchRef>(null);
  const layer = useRef<HTMLDivElement>(null);
  useShadowSvg(layer, svg);

  useEffect(() => {
    let fitted = false;
    const tryFit = () => {
      if (fitted) return;
      const view = api.current?.instance.wrapperComponent;
      const size = diagramSize(svg, layer.current);
      if (!api.current || !view || !size) return;
      const width = view.clientWidth;
      const height = view.clientHeight;
      if (width <= 0 || height <= 0) return;
      const scale = Math.min(width / size.width, height / size.height, 1) * 0.95;
      void api.current.setTransform((width - size.width * scale) / 2, (height - size.height * scale) / 2, scale, 0);
      fitted = true;
    };
    const frame = requestAnimationFrame(tryFit);
    const timers = [setTimeout(tryFit, 100), setTimeout(tryFit, 400)];
    const observer = new ResizeObserver(tryFit);
    if (layer.current) observer.observe(layer.current);
    return () => {
      cancelAnimationFrame(frame);
      timers.forEach(clearTimeout);
      observer.disconnect();
    };
  }, [svg]);

  const zoomBy = (factor: number) => {
    const ref = api.current;
    const view = ref?.instance.wrapperComponent;
    if (!ref || !view) return;
    const { scale, positionX, positionY } = ref.instance.state;
    const next = Math.min(5, Math.max(0.1, scale * factor));
    const cx = view.clientWidth / 2;
    const cy = view.clientHeight / 2;
    const x = cx - ((cx - positionX) / scale) * next;
    const y = cy - ((cy - positionY) / scale) * next;
    void ref.setTransform(x, y, next, 200);
  };

  return (
    <div className="relative h-full w-full overflow-hidden">
      <TransformWrapper
        ref={api}
        minScale={0.1}
        maxScale={5}
        limitToBounds={false}
        smooth={false}
        centerOnInit={false}
        wheel={{ activationKeys: withZoomKey }}
        doubleClick={{ disabled: true }}
      >
        <TransformComponent wrapperStyle={{ width: "100%", height: "100%" }}>
          <div
            ref={layer}
            data-testid="mermaid-layer"
            className="cursor-grab active:cursor-grabbing"
          />
        </TransformComponent>
      </TransformWrapper>
      <div className="absolute top-2 right-2 flex gap-1">
        <button type="button" title="放大 (Ctrl+滚轮)" aria-label="放大" onClick={() => zoomBy(ZOOM_STEP)} className="md-diagram-btn">
          <ZoomIn className="h-4 w-4" aria-hidden="true" />
        </button>
        <button type="button" title="缩小 (Ctrl+滚轮)" aria-label="缩小" onClick={() => zoomBy(1 / ZOOM_STEP)} className="md-diagram-btn">
          <ZoomOut className="h-4 w-4" aria-hidden="true" />
        </button>
      </div>
      <div className="pointer-events-none absolute bottom-2 left-2 text-xs text-muted-foreground">拖拽平移 · Ctrl+滚轮缩放</div>
    </div>
  );
}
