// A fenced code block: highlighted at once when finished, and at most about once a second
// while it grows, with the new tail shown escaped in between.
import { lazy, Suspense, useEffect, useMemo, useState } from "react";
import { escapeCode, highlightCode, languageForFence, PLAINTEXT } from "./languages";
import { Throttle } from "./throttle";

const MermaidDiagram = lazy(() => import("./mermaid/mermaid_diagram").then((m) => ({ default: m.MermaidDiagram })));

interface Highlighted {
  code: string;
  html: string;
  language: string;
}

function HighlightedCode({ code, language, streaming }: { code: string; language: string; streaming: boolean }) {
  const [last, setLast] = useState<Highlighted | null>(null);
  // One throttle per language: a language change or the block going away cancels it.
  const throttle = useMemo(
    () => new Throttle<string>((latest) => setLast({ code: latest, html: highlightCode(latest, language), language })),
    [language],
  );
  useEffect(() => () => throttle.cancel(), [throttle]);

  const previous = last !== null && last.language === language ? last : null;
  let html: string;
  let pending = false;
  if (previous && previous.code === code) {
    html = previous.html;
  } else if (streaming && previous && code.startsWith(previous.code)) {
    html = previous.html + escapeCode(code.slice(previous.code.length));
    pending = true;
  } else {
    html = highlightCode(code, language);
    setLast({ code, html, language });
  }

  useEffect(() => {
    if (pending) throttle.call(code);
    else throttle.cancel();
  }, [pending, code, throttle]);

  const plain = language === PLAINTEXT;
  return (
    <pre className="md-code" data-language={plain ? undefined : language}>
      <code className={plain ? undefined : `language-${language}`} dangerouslySetInnerHTML={{ __html: html }} />
    </pre>
  );
}

export function CodeBlock({ lang, value, streaming }: { lang: string | null | undefined; value: string; streaming: boolean }) {
  const tag = (lang ?? "").trim().toLowerCase();
  if (tag === "mermaid" && !streaming) {
    return (
      <Suspense fallback={<pre className="md-code">{value}</pre>}>
        <MermaidDiagram source={value} />
      </Suspense>
    );
  }
  return <HighlightedCode code={value} language={languageForFence(lang)} streaming={streaming} />;
}
