// The display items of one assistant item: runs of routine tool calls folded into
// groups, with reasoning and notices that came in between shown right after the group.
import type { Block } from "../blocks";
import { addCallToSummary, emptyToolGroupSummary, type ToolGroupSummary } from "./group_summary";
import { toolCallKind } from "./tool_kind";

export type DisplayItem =
  | { type: "block"; position: number }
  | { type: "group"; positions: number[]; summary: ToolGroupSummary };

/** The display items of the blocks at `positions` (one assistant item, in order). */
export function groupToolCalls(blocks: readonly Block[], positions: readonly number[]): DisplayItem[] {
  const items: DisplayItem[] = [];
  let group: { positions: number[]; summary: ToolGroupSummary } | null = null;
  let heldBack: number[] = [];

  const closeGroup = () => {
    if (!group) return;
    if (group.positions.length > 0) items.push({ type: "group", ...group });
    for (const position of heldBack) items.push({ type: "block", position });
    group = null;
    heldBack = [];
  };

  for (const position of positions) {
    const block = blocks[position];
    if (block === undefined) continue;
    if (block.kind === "tool_call") {
      const kind = toolCallKind(block.name, block.arguments_);
      if (kind) {
        group ??= { positions: [], summary: emptyToolGroupSummary() };
        group.positions.push(position);
        addCallToSummary(group.summary, block, kind);
        continue;
      }
    } else if ((block.kind === "thinking" || block.kind === "notice") && group) {
      heldBack.push(position);
      continue;
    }
    closeGroup();
    items.push({ type: "block", position });
  }
  closeGroup();
  return items;
}
