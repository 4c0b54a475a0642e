// One Mermaid diagram: a card with the drawing and its source, copy, and SVG/PNG export.
import { Loader2 } from "lucide-react";
import { useEffect, useRef, useState, type RefObject } from "react";
import { save } from "../../../platform/dialog";
import { writeFile } from "../../../platform/fs";
import { toast } from "../../../shell/kit";
import { PanZoomView } from "./pan_zoom";
import { failureMessage } from "./render_setup";
import { Cancelled, currentTheme, noteThemeChange, renderDiagram } from "./renderer";
import { svgToPng } from "./svg";

type ViewState = { kind: "loading" } | { kind: "error"; message: string } | { kind: "ready"; svg: string };

/** A tick that moves on every change of the root's dark class. */
function useThemeTick(): number {
  const [tick, setTick] = useState(0);
  useEffect(() => {
    let theme = currentTheme();
    const observer = new MutationObserver(() => {
      const now = currentTheme();
      if (now === theme) return;
      theme = now;
      noteThemeChange();
      setTick((t) => t + 1);
    });
    observer.observe(document.documentElement, { attributes: true, attributeFilter: ["class"] });
    return () => observer.disconnect();
  }, []);
  return tick;
}

/**
 * False until the element has come within a screen of the view: a long answer's diagrams are
 * drawn as they are scrolled to, not all at once when it ends. Stays true once it was.
 */
function useNearView(ref: RefObject<HTMLElement | null>): boolean {
  const [near, setNear] = useState(() => typeof IntersectionObserver === "undefined");
  useEffect(() => {
    const element = ref.current;
    if (near || !element) return;
    const observer = new IntersectionObserver(
      (entries) => {
        if (entries.some((entry) => entry.isIntersecting)) setNear(true);
      },
      { rootMargin: "100% 0px" },
    );
    observer.observe(element);
    return () => observer.disconnect();
  }, [near, ref]);
  return near;
}

async function exportAs(kind: "svg" | "png", svg: string): Promise<void> {
  const path = await save({
    defaultPath: `mermaid-${Date.now()}.${kind}`,
    filters: [kind === "svg" ? { name: "SVG 矢量图", extensions: ["svg"] } : { name: "PNG 图片", extensions: ["png"] }],
  });
  if (path === null) return;
  const bytes = kind === "svg" ? new TextEncoder().encode(svg) : await svgToPng(svg);
  await writeFile(path, bytes);
  toast.success(`已保存到 ${path}`);
}

export function MermaidDiagram({ source }: { source: string }) {
  const [state, setState] = useState<ViewState>({ kind: "loading" });
  const [tab, setTab] = useState<"diagram" | "code">("diagram");
  const themeTick = useThemeTick();
  const card = useRef<HTMLDivElement>(null);
  const near = useNearView(card);

  useEffect(() => {
    if (!near) return;
    const controller = new AbortController();
    setState({ kind: "loading" });
    renderDiagram(source, controller.signal).then(
      (svg) => {
        if (!controller.signal.aborted) setState({ kind: "ready", svg });
      },
      (err: unknown) => {
        if (controller.signal.aborted || err instanceof Cancelled) return;
        console.error("[mermaid] 渲染失败", err);
        setState({ kind: "error", message: failureMessage(err) });
      },
    );
    return () => controller.abort();
  }, [source, themeTick, near]);

  const copy = () => {
    navigator.clipboard.writeText(source).then(
      () => toast.success("Mermaid 源码已复制"),
      (err: unknown) => {
        console.error("[mermaid] 复制失败", err);
        toast.error("复制失败");
      },
    );
  };
  const doExport = (kind: "svg" | "png") => {
    if (state.kind !== "ready") return;
    exportAs(kind, state.svg).catch((err: unknown) => {
      console.error(kind === "svg" ? "[mermaid] SVG 导出失败" : "[mermaid] PNG 导出失败", err);
      toast.error(`保存失败:${failureMessage(err)}`);
    });
  };

  const ready = state.kind === "ready";
  const tabClass = (on: boolean) => `md-diagram-tab ${on ? "md-diagram-tab-on" : ""}`;
  return (
    <div ref={card} className="md-diagram" data-testid="mermaid-diagram" data-state={state.kind}>
      <div className="md-diagram-bar" role="toolbar">
        <div role="tablist" className="flex gap-1">
          <button type="button" role="tab" aria-selected={tab === "diagram"} className={tabClass(tab === "diagram")} onClick={() => setTab("diagram")}>
            图表
          </button>
          <button type="button" role="tab" aria-selected={tab === "code"} className={tabClass(tab === "code")} onClick={() => setTab("code")}>
            代码
          </button>
        </div>
        <div className="ml-auto flex gap-1">
          <button type="button" className="md-diagram-btn" title="复制 Mermaid 源码到剪贴板" onClick={copy}>
            复制
          </button>
          <button type="button" className="md-diagram-btn" title="导出 PNG" disabled={!ready} onClick={() => doExport("png")}>
            PNG
          </button>
          <button type="button" className="md-diagram-btn" title="导出 SVG" disabled={!ready} onClick={() => doExport("svg")}>
            SVG
          </button>
        </div>
      </div>
      <div className="md-diagram-body">
        {tab === "code" ? (
          <pre className="h-full overflow-auto p-3 font-mono text-xs whitespace-pre-wrap break-words">{source}</pre>
        ) : state.kind === "loading" ? (
          <div className="flex h-full items-center justify-center gap-2 text-sm text-muted-foreground">
            {/* A card not yet near the view spins nothing: in a window drawn without compositing, each frame of a spinner repaints the page. */}
            {near && <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" />}
            图表生成中...
          </div>
        ) : state.kind === "error" ? (
          <div className="flex h-full flex-col gap-2 p-3 text-sm">
            <div className="font-semibold text-destructive">Mermaid 渲染失败</div>
            <pre className="min-h-0 flex-1 overflow-auto rounded bg-muted p-2 font-mono text-xs whitespace-pre-wrap">{state.message}</pre>
            <div className="text-xs text-muted-foreground">点上方"代码"看 LLM 输出的实际 Mermaid 源码,反馈给 AI 修正。</div>
          </div>
        ) : (
          <PanZoomView svg={state.svg} />
        )}
      </div>
    </div>
  );
}
