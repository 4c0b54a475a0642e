// The rich view of a Markdown text. Every node is a memoized part keyed by its source span,
// so while an answer streams in only the blocks whose text changed are drawn again; the text
// is parsed again only from its last block that may still change.
import "katex/dist/katex.min.css";
import "./markdown.css";
import type { AlignType, List, Nodes, Parents, Root, TableRow } from "mdast";
import { createElement, memo, useMemo, useState, type ReactNode } from "react";
import { CitationChip } from "./citation_chip";
import { CodeBlock } from "./code_block";
import { IncrementalMarkdown } from "./incremental";
import { citationNumber, nodeSignature, referenceTargets } from "./parse";
import { renderTex } from "./tex";

export interface MarkdownViewProps {
  source: string;
  /** True while the text is still growing. */
  streaming?: boolean;
}

interface NodeProps {
  node: Nodes;
  source: string;
  streaming: boolean;
  header?: boolean;
  align?: AlignType;
  /** Drawn among blocks rather than within a line. */
  block?: boolean;
  /** A paragraph of an item of a tight list: its text without a paragraph of its own. */
  tight?: boolean;
}

// Test and benchmark probe: told the signature of every node drawn.
let drawObserver: ((signature: string) => void) | null = null;
export function observeNodeDraws(observer: ((signature: string) => void) | null): void {
  drawObserver = observer;
}

const SAFE_LINK = /^(https?:|mailto:|tel:)/i;

function spanText(node: Nodes, source: string): string | undefined {
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  return start !== undefined && end !== undefined ? source.slice(start, end) : undefined;
}

/** Whether the node is or holds a code block: the only drawing that differs while the text streams. */
function holdsCode(node: Nodes): boolean {
  if (node.type === "code") return true;
  return "children" in node && (node.children as Nodes[]).some(holdsCode);
}

function sameNode(a: NodeProps, b: NodeProps): boolean {
  if (a.header !== b.header || a.align !== b.align || a.block !== b.block || a.tight !== b.tight) return false;
  // The end of the stream redraws the code blocks (a diagram, the final highlighting), not the
  // whole answer.
  if (a.streaming !== b.streaming && holdsCode(b.node)) return false;
  if (a.node === b.node) return true;
  const sig = nodeSignature(a.node);
  if (sig !== nodeSignature(b.node)) return false;
  // A reference whose definition came, went or changed elsewhere in the text.
  if (referenceTargets(a.node) !== referenceTargets(b.node)) return false;
  // The same span of a different text is a different node (a replaced message, say).
  return spanText(a.node, a.source) === spanText(b.node, b.source);
}

const BLOCK_PARENTS = new Set(["root", "blockquote", "listItem"]);

function children(parent: Parents, source: string, streaming: boolean, tight?: boolean): ReactNode[] {
  const block = BLOCK_PARENTS.has(parent.type);
  return (parent.children as Nodes[]).map((child, i) => (
    <NodeView key={i} node={child} source={source} streaming={streaming} block={block} tight={tight} />
  ));
}

/** A list whose items are separated by no blank line, nor hold blocks separated by one. */
function isTight(list: List): boolean {
  return !list.spread && !list.children.some((item) => item.spread);
}

function rowCells(row: TableRow, header: boolean, aligns: (AlignType | undefined)[], source: string, streaming: boolean) {
  return (
    <tr>
      {row.children.map((cell, i) => (
        <NodeView key={i} node={cell} source={source} streaming={streaming} header={header} align={aligns[i] ?? null} />
      ))}
    </tr>
  );
}

function draw({ node, source, streaming, header, align, block, tight }: NodeProps): ReactNode {
  switch (node.type) {
    case "root":
      return <>{children(node, source, streaming)}</>;
    case "paragraph":
      return tight ? <>{children(node, source, streaming)}</> : <p>{children(node, source, streaming)}</p>;
    case "heading":
      return createElement(`h${Math.min(6, Math.max(1, node.depth))}`, null, children(node, source, streaming));
    case "blockquote":
      return <blockquote>{children(node, source, streaming)}</blockquote>;
    case "list":
      return node.ordered ? (
        <ol start={node.start ?? undefined}>{children(node, source, streaming, isTight(node))}</ol>
      ) : (
        <ul>{children(node, source, streaming, isTight(node))}</ul>
      );
    case "listItem":
      return (
        <li className={typeof node.checked === "boolean" ? "md-task" : undefined}>
          {typeof node.checked === "boolean" && <input type="checkbox" checked={node.checked} readOnly disabled />}
          {children(node, source, streaming, tight)}
        </li>
      );
    case "code":
      return <CodeBlock lang={node.lang} value={node.value} streaming={streaming} />;
    case "thematicBreak":
      return <hr />;
    case "table": {
      const aligns = node.align ?? [];
      const [head, ...body] = node.children;
      return (
        <div className="md-table">
          <table>
            {head && <thead><RowView row={head} header aligns={aligns} source={source} streaming={streaming} /></thead>}
            {body.length > 0 && (
              <tbody>
                {body.map((row, i) => (
                  <RowView key={i} row={row} header={false} aligns={aligns} source={source} streaming={streaming} />
                ))}
              </tbody>
            )}
          </table>
        </div>
      );
    }
    case "tableCell": {
      const style = align ? { textAlign: align } : undefined;
      return header ? (
        <th style={style}>{children(node, source, streaming)}</th>
      ) : (
        <td style={style}>{children(node, source, streaming)}</td>
      );
    }
    case "math":
      return <div className="md-math" dangerouslySetInnerHTML={{ __html: renderTex(node.value, true) }} />;
    case "inlineMath":
      // `$$…$$` written within a line (as `\[…\]` on one line becomes) is still a display formula.
      return spanText(node, source)?.startsWith("$$") ? (
        <span className="md-math block" dangerouslySetInnerHTML={{ __html: renderTex(node.value, true) }} />
      ) : (
        <span className="md-inline-math" dangerouslySetInnerHTML={{ __html: renderTex(node.value, false) }} />
      );
    case "html":
      return block ? <pre className="md-html">{node.value}</pre> : node.value;
    case "text":
      return node.value;
    case "strong":
      return <strong>{children(node, source, streaming)}</strong>;
    case "emphasis":
      return <em>{children(node, source, streaming)}</em>;
    case "delete":
      return <del>{children(node, source, streaming)}</del>;
    case "inlineCode":
      return <code className="md-inline-code">{node.value}</code>;
    case "break":
      return <br />;
    case "link": {
      const n = citationNumber(node.url);
      if (n !== null) return <CitationChip n={n} />;
      if (!SAFE_LINK.test(node.url)) return <span>{children(node, source, streaming)}</span>;
      return (
        <a href={node.url} target="_blank" rel="noopener noreferrer" title={node.title ?? undefined}>
          {children(node, source, streaming)}
        </a>
      );
    }
    case "image":
      return <img src={node.url} alt={node.alt ?? ""} title={node.title ?? undefined} loading="lazy" />;
    // The parser turns references with a definition into links and images; one left over
    // has none and reads as its text.
    case "linkReference":
      return <>{children(node, source, streaming)}</>;
    case "imageReference":
      return node.alt ?? "";
    default:
      return null;
  }
}

const NodeView = memo(function NodeView(props: NodeProps) {
  drawObserver?.(nodeSignature(props.node));
  return draw(props);
}, sameNode);

interface RowProps {
  row: TableRow;
  header: boolean;
  aligns: (AlignType | undefined)[];
  source: string;
  streaming: boolean;
}
const RowView = memo(
  function RowView({ row, header, aligns, source, streaming }: RowProps) {
    drawObserver?.(nodeSignature(row));
    return rowCells(row, header, aligns, source, streaming);
  },
  (a, b) =>
    a.header === b.header &&
    a.aligns.join() === b.aligns.join() &&
    sameNode({ node: a.row, source: a.source, streaming: a.streaming }, { node: b.row, source: b.source, streaming: b.streaming }),
);

// The top-level blocks are drawn in runs of this many, each run memoized on its blocks, so a
// piece of a long answer compares a few runs rather than every block.
const RUN = 32;

interface RunProps {
  blocks: Nodes[];
  source: string;
  streaming: boolean;
}

const BlockRun = memo(
  function BlockRun({ blocks, source, streaming }: RunProps) {
    return blocks.map((child, i) => <NodeView key={i} node={child} source={source} streaming={streaming} block />);
  },
  (a, b) => a.streaming === b.streaming && a.blocks.length === b.blocks.length && a.blocks.every((node, i) => node === b.blocks[i]),
);

/** The drawing of a parsed text. */
export function MarkdownTree({ tree, source, streaming }: { tree: Root; source: string; streaming: boolean }) {
  const runs: ReactNode[] = [];
  for (let i = 0; i < tree.children.length; i += RUN) {
    runs.push(<BlockRun key={i} blocks={tree.children.slice(i, i + RUN)} source={source} streaming={streaming} />);
  }
  return <div className="md-view">{runs}</div>;
}

export function MarkdownView({ source, streaming = false }: MarkdownViewProps) {
  const [parser] = useState(() => new IncrementalMarkdown());
  const tree = useMemo(() => parser.parse(source), [parser, source]);
  return <MarkdownTree tree={tree} source={source} streaming={streaming} />;
}
