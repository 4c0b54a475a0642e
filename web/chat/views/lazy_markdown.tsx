// The Markdown renderer, kept out of the first frame. Its loading starts as soon
// as this module (part of the chat page) is evaluated, so it is usually there
// before the first stored answer is drawn. Until it arrives the text takes its
// place invisibly: the box has the text's height, and no raw "**" or "#" is seen.
// Should the renderer fail to load, the text is shown plain rather than hidden.
import { useEffect, useState } from "react";

type MarkdownModule = typeof import("../markdown");

interface LazyMarkdownProps {
  source: string;
  streaming: boolean;
  /** Rewrite \[…\] and \(…\) as $$…$$ and $…$ first (answer text only). */
  texDelimiters?: boolean;
}

type LoadState = { module: MarkdownModule; failed: false } | { module: null; failed: boolean };

let state: LoadState = { module: null, failed: false };
let pending: Promise<void> | null = null;
const waiting = new Set<() => void>();

function settle(next: LoadState): void {
  state = next;
  for (const wake of [...waiting]) wake();
}

/** Starts loading the renderer once (again after a failed attempt). */
export function preloadMarkdown(): Promise<void> {
  if (state.module) return Promise.resolve();
  pending ??= import("../markdown").then(
    (module) => settle({ module, failed: false }),
    (err: unknown) => {
      console.error("[markdown] 渲染器加载失败,按纯文本显示:", err);
      pending = null;
      settle({ module: null, failed: true });
    },
  );
  return pending;
}

void preloadMarkdown();

function useMarkdownModule(): LoadState {
  const [current, setCurrent] = useState(state);
  useEffect(() => {
    const wake = () => setCurrent(state);
    waiting.add(wake);
    // It may have arrived between the first draw and this effect.
    wake();
    // A view drawn after a failed attempt tries once more.
    if (state.failed) void preloadMarkdown();
    return () => {
      waiting.delete(wake);
    };
  }, []);
  return current;
}

export function LazyMarkdown({ source, streaming, texDelimiters }: LazyMarkdownProps) {
  const { module, failed } = useMarkdownModule();
  if (module) {
    return <module.MarkdownView source={texDelimiters ? module.normalizeTexDelimiters(source) : source} streaming={streaming} />;
  }
  if (failed) return <div className="whitespace-pre-wrap break-words">{source}</div>;
  return (
    <div data-testid="markdown-pending" aria-busy="true" className="whitespace-pre-wrap break-words">
      <span aria-hidden="true" className="invisible">
        {source}
      </span>
    </div>
  );
}
