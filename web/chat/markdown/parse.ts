// Markdown text to its syntax tree, with citation numbers turned into citation links.
import type { Definition, Image, Link, Nodes, Parents, PhrasingContent, Root, Text } from "mdast";
import { fromMarkdown } from "mdast-util-from-markdown";
import { gfmFromMarkdown } from "mdast-util-gfm";
import { mathFromMarkdown } from "mdast-util-math";
import { gfm } from "micromark-extension-gfm";
import { math } from "micromark-extension-math";

declare module "mdast" {
  interface Data {
    /** The definitions that references inside the node took (see `resolveReferences`). */
    referenceTargets?: string;
  }
}

export const CITE_SCHEME = "cite-ref://";

/** The citation number of a citation link, or null for any other address. */
export function citationNumber(url: string): number | null {
  if (!url.startsWith(CITE_SCHEME)) return null;
  const rest = url.slice(CITE_SCHEME.length);
  return /^\d+$/.test(rest) ? Number(rest) : null;
}

function citationLink(n: number, position?: Link["position"]): Link {
  const link: Link = { type: "link", url: `${CITE_SCHEME}${n}`, children: [{ type: "text", value: `[^${n}]` }] };
  if (position) link.position = position;
  return link;
}

const CITE_IN_TEXT = /\[\^(\d+)\]/g;

function splitText(node: Text): PhrasingContent[] | null {
  if (!node.value.includes("[^")) return null;
  const out: PhrasingContent[] = [];
  let last = 0;
  for (const match of node.value.matchAll(CITE_IN_TEXT)) {
    if (match.index > last) out.push({ type: "text", value: node.value.slice(last, match.index) });
    out.push(citationLink(Number(match[1])));
    last = match.index + match[0].length;
  }
  if (out.length === 0) return null;
  if (last < node.value.length) out.push({ type: "text", value: node.value.slice(last) });
  return out;
}

function linkCitations(parent: Parents, insideLink: boolean): void {
  const children: Nodes[] = [];
  let changed = false;
  for (const child of parent.children as Nodes[]) {
    if (child.type === "footnoteReference" && /^\d+$/.test(child.identifier) && Number(child.identifier) > 0) {
      children.push(citationLink(Number(child.identifier), child.position));
      changed = true;
      continue;
    }
    if (child.type === "text" && !insideLink) {
      const pieces = splitText(child);
      if (pieces) {
        children.push(...pieces);
        changed = true;
        continue;
      }
    }
    if ("children" in child) linkCitations(child, insideLink || child.type === "link" || child.type === "linkReference");
    children.push(child);
  }
  if (changed) (parent as { children: Nodes[] }).children = children;
}

function collectLinkDefinitions(node: Nodes, out: Map<string, Definition>): void {
  if (node.type === "definition") {
    // The first definition of a label is the one that counts.
    if (!out.has(node.identifier)) out.set(node.identifier, node);
    return;
  }
  if ("children" in node) for (const child of node.children as Nodes[]) collectLinkDefinitions(child, out);
}

/** What the drawing of a block takes from definitions elsewhere in the text, in order of use. */
export function referenceTargets(node: Nodes): string | undefined {
  return node.data?.referenceTargets;
}

function noteTarget(ancestors: Nodes[], target: string): void {
  for (const node of ancestors) {
    const data = (node.data ??= {});
    data.referenceTargets = data.referenceTargets === undefined ? target : `${data.referenceTargets}\n${target}`;
  }
}

/**
 * Reference-style links and images become plain links and images with their definition's
 * address and title. Every node above one records the targets it took, so that a drawing
 * memoized on the node's span is drawn again when a definition elsewhere changes.
 */
function resolveReferences(parent: Parents, definitions: Map<string, Definition>, ancestors: Nodes[]): void {
  const kids = parent.children as Nodes[];
  for (let i = 0; i < kids.length; i++) {
    const child = kids[i]!;
    if (child.type === "linkReference" || child.type === "imageReference") {
      const definition = definitions.get(child.identifier);
      const target = definition ? `${child.identifier} ${definition.url} ${definition.title ?? ""}` : `${child.identifier} -`;
      noteTarget(ancestors, target);
      if (!definition) continue;
      let replaced: Link | Image;
      if (child.type === "linkReference") {
        const link: Link = { type: "link", url: definition.url, title: definition.title ?? null, children: child.children };
        replaced = link;
      } else {
        replaced = { type: "image", url: definition.url, title: definition.title ?? null, alt: child.alt ?? null };
      }
      if (child.position) replaced.position = child.position;
      noteTarget([replaced], target);
      kids[i] = replaced;
      if (replaced.type === "link") resolveReferences(replaced, definitions, [...ancestors, replaced]);
      continue;
    }
    if ("children" in child) resolveReferences(child, definitions, [...ancestors, child]);
  }
}

// The syntax and tree extensions, made once: making them is a good part of the parse of a
// short text, and a streamed answer parses a short tail for every piece.
const PARSE_OPTIONS = {
  extensions: [gfm(), math()],
  mdastExtensions: [gfmFromMarkdown(), mathFromMarkdown()],
};

/** The tree of a Markdown text: GFM (tables, task lists, strikethrough, autolinks, footnotes) and `$`/`$$` formulas. */
export function parseMarkdown(source: string): Root {
  const tree = fromMarkdown(source, PARSE_OPTIONS);
  const definitions = new Map<string, Definition>();
  collectLinkDefinitions(tree, definitions);
  if (definitions.size > 0) resolveReferences(tree, definitions, []);
  linkCitations(tree, false);
  return tree;
}

/** What a node's drawing depends on: its type and source span, or for a node without a span its own fields. */
export function nodeSignature(node: Nodes): string {
  const start = node.position?.start.offset;
  const end = node.position?.end.offset;
  if (start !== undefined && end !== undefined) return `${node.type}@${start}-${end}`;
  const fields: Record<string, unknown> = {};
  for (const [key, value] of Object.entries(node)) {
    if (key !== "children" && key !== "position") fields[key] = value;
  }
  return `${node.type}#${JSON.stringify(fields)}`;
}
