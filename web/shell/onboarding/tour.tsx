// The guided tour: three steps, each pointing at a marked element of the frame with a
// highlight that dims everything else, and a card beside it.
import { X } from "lucide-react";
import { useEffect, useLayoutEffect, useRef, useState, type RefObject } from "react";
import { createPortal } from "react-dom";
import { markTourSeen } from "../onboarding_flags";
import { placeTourCard, TOUR_CARD_HEIGHT, TOUR_CARD_WIDTH, type TourPlacement, type TourRect } from "./place_tour_card";

export const TourSteps: readonly { target: string; title: string; body: string; placement: TourPlacement }[] = [
  {
    target: "sidebar-new-task",
    title: "+ 新任务",
    body: "每次新对话先选工作目录：可以用 YQ 自动建的对话目录，或选你电脑里某个项目文件夹。Agent 在那个目录下读写文件。",
    placement: "right",
  },
  {
    target: "chat-input",
    title: "输入区",
    body: "在这里跟 AI 对话。输入 @ 触发资料库 / 文件引用；输入 / 触发 skill（如 /verify 验证、/commit 总结改动）；按 Enter 发送。",
    placement: "top",
  },
  {
    target: "settings-entry",
    title: "设置",
    body: "个人信息 / 计费 / 资料库 Space / Plugin Marketplace / 文件改动追踪 / 输出风格 — 全部在这里配。",
    placement: "right",
  },
];

const HIGHLIGHT_PAD = 6;

function sameRect(a: TourRect | null, b: TourRect | null): boolean {
  if (a === null || b === null) return a === b;
  return a.top === b.top && a.left === b.left && a.width === b.width && a.height === b.height;
}

/** The target's rectangle, looked up on every animation frame (null while it is not on the page). */
function useTargetRect(target: string): TourRect | null {
  const [rect, setRect] = useState<TourRect | null>(null);
  useEffect(() => {
    let frame = 0;
    const look = () => {
      const el = document.querySelector(`[data-tour="${target}"]`);
      const r = el?.getBoundingClientRect();
      const next = r && (r.width > 0 || r.height > 0) ? { top: r.top, left: r.left, right: r.right, bottom: r.bottom, width: r.width, height: r.height } : null;
      setRect((prev) => (sameRect(prev, next) ? prev : next));
      frame = requestAnimationFrame(look);
    };
    look();
    return () => cancelAnimationFrame(frame);
  }, [target]);
  return rect;
}

/** The window's size, followed on every resize. */
function useViewSize(): { width: number; height: number } {
  const [size, setSize] = useState(() => ({ width: window.innerWidth, height: window.innerHeight }));
  useEffect(() => {
    const onResize = () => setSize({ width: window.innerWidth, height: window.innerHeight });
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, []);
  return size;
}

/** The card's drawn height: measured after every drawing and whenever its size changes. */
function useCardHeight(card: RefObject<HTMLElement | null>, step: number): number {
  const [height, setHeight] = useState(TOUR_CARD_HEIGHT);
  useLayoutEffect(() => {
    const el = card.current;
    if (!el) return;
    const measure = () => {
      const drawn = el.getBoundingClientRect().height;
      if (drawn > 0) setHeight((h) => (h === drawn ? h : drawn));
    };
    measure();
    if (typeof ResizeObserver === "undefined") return;
    const observer = new ResizeObserver(measure);
    observer.observe(el);
    return () => observer.disconnect();
  }, [card, step]);
  return height;
}

export function OnboardingTour({ onClose }: { onClose: () => void }) {
  const [step, setStep] = useState(0);
  const current = TourSteps[step]!;
  const rect = useTargetRect(current.target);
  const view = useViewSize();
  const last = step === TourSteps.length - 1;
  const finish = () => {
    markTourSeen();
    onClose();
  };
  const cardRef = useRef<HTMLDivElement>(null);
  const cardHeight = useCardHeight(cardRef, step);
  const { x, y } = placeTourCard(rect, current.placement, view, { width: TOUR_CARD_WIDTH, height: cardHeight });
  return createPortal(
    <div data-testid="onboarding-tour" data-step={step} className="pointer-events-none fixed inset-0 z-[1200]">
      {rect ? (
        <div
          data-testid="tour-highlight"
          className="pointer-events-auto absolute rounded-lg ring-2 ring-primary transition-all duration-[180ms] ease-out"
          style={{
            top: rect.top - HIGHLIGHT_PAD,
            left: rect.left - HIGHLIGHT_PAD,
            width: rect.width + 2 * HIGHLIGHT_PAD,
            height: rect.height + 2 * HIGHLIGHT_PAD,
            boxShadow: "0 0 0 9999px rgba(0, 0, 0, 0.55)",
          }}
        />
      ) : (
        <div data-testid="tour-dim" className="pointer-events-auto absolute inset-0 bg-black/55" />
      )}
      <div
        ref={cardRef}
        role="dialog"
        aria-labelledby="onboarding-tour-title"
        data-testid="tour-card"
        className="pointer-events-auto absolute rounded-lg border border-border bg-popover p-4 text-popover-foreground shadow-2xl"
        style={{ left: x, top: y, width: TOUR_CARD_WIDTH }}
      >
        <div className="flex items-center justify-between text-xs text-muted-foreground">
          <span>{`${step + 1} / ${TourSteps.length}`}</span>
          <button type="button" title="跳过引导" aria-label="跳过引导" onClick={finish} className="rounded p-0.5 hover:bg-accent hover:text-foreground">
            <X className="h-3.5 w-3.5" aria-hidden="true" />
          </button>
        </div>
        <h3 id="onboarding-tour-title" className="mt-1 text-sm font-semibold">
          {current.title}
        </h3>
        <p className="mt-1 text-xs leading-relaxed text-muted-foreground">{current.body}</p>
        <div className="mt-3 flex justify-end">
          <button
            type="button"
            onClick={last ? finish : () => setStep(step + 1)}
            className="rounded-md bg-primary px-3 py-1.5 text-xs font-medium text-primary-foreground hover:bg-primary/90"
          >
            {last ? "完成" : "下一步"}
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
