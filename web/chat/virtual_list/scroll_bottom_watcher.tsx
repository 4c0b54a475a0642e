// Whether the chat view shows its button back to the end: when the viewport's
// bottom is more than 300 px short of the content's.
import { useLayoutEffect, useState, type ReactNode } from "react";
import { observeSize } from "./size_observer";

export const BOTTOM_BUTTON_DISTANCE = 300;

export function isFarFromBottom(el: HTMLElement): boolean {
  return el.scrollTop + el.clientHeight < el.scrollHeight - BOTTOM_BUTTON_DISTANCE;
}

/** Re-evaluated on every scroll, every size change of the container and every change of `watchKey`. */
export function useShowBottomButton(scrollEl: HTMLElement | null, watchKey: string): boolean {
  const [show, setShow] = useState(false);
  useLayoutEffect(() => {
    if (!scrollEl) {
      setShow(false);
      return;
    }
    const evaluate = () => setShow(isFarFromBottom(scrollEl));
    evaluate();
    scrollEl.addEventListener("scroll", evaluate, { passive: true });
    const stop = observeSize(scrollEl, evaluate);
    return () => {
      scrollEl.removeEventListener("scroll", evaluate);
      stop();
    };
  }, [scrollEl, watchKey]);
  return show;
}

export interface ScrollBottomWatcherProps {
  scrollEl: HTMLElement | null;
  /** The conversation id and whether it has messages. */
  watchKey: string;
  children: (showBottomButton: boolean) => ReactNode;
}

export function ScrollBottomWatcher({ scrollEl, watchKey, children }: ScrollBottomWatcherProps) {
  return <>{children(useShowBottomButton(scrollEl, watchKey))}</>;
}
