// The Markdown renderer, loaded on first use; until it is there the text shows plain.
import { lazy, Suspense } from "react";

interface LazyMarkdownProps {
  source: string;
  streaming: boolean;
  /** Rewrite \[…\] and \(…\) as $$…$$ and $…$ first (answer text only). */
  texDelimiters?: boolean;
}

const Markdown = lazy(() =>
  import("../markdown").then((m) => ({
    default: ({ source, streaming, texDelimiters }: LazyMarkdownProps) => (
      <m.MarkdownView source={texDelimiters ? m.normalizeTexDelimiters(source) : source} streaming={streaming} />
    ),
  })),
);

export function LazyMarkdown(props: LazyMarkdownProps) {
  return (
    <Suspense fallback={<div className="whitespace-pre-wrap break-words">{props.source}</div>}>
      <Markdown {...props} />
    </Suspense>
  );
}
