import { describe, expect, it } from "vitest";
import { ChatBlocks } from "../blocks";
import { buildJumpEntries, buildMessageItems } from "./jump_entries";

function blocksOf(...kinds: ("user" | "text" | "notice")[]) {
  const list = new ChatBlocks();
  kinds.forEach((kind, i) => {
    if (kind === "user") list.addUserMessage(`问题 ${i}`);
    else if (kind === "text") list.consume({ type: "content_block_start", index: i, blockType: "text" });
    else list.consume({ type: "message_stop", stopReason: "cancelled" });
  });
  return list.blocks;
}

describe("buildJumpEntries", () => {
  it("starts at the first user message and covers the answer group after each", () => {
    const blocks = blocksOf("text", "notice", "user", "text", "text", "user", "user", "notice");
    expect(buildJumpEntries(blocks, "conv_1")).toEqual([
      { key: "conv_1:u-2", preview: "问题 2", coversKeys: ["conv_1:u-2", "conv_1:a-3"] },
      { key: "conv_1:u-5", preview: "问题 5", coversKeys: ["conv_1:u-5"] },
      { key: "conv_1:u-6", preview: "问题 6", coversKeys: ["conv_1:u-6", "conv_1:a-7"] },
    ]);
    expect(buildMessageItems(blocks, "conv_1").map((item) => item.key)).toEqual([
      "conv_1:a-0",
      "conv_1:u-2",
      "conv_1:a-3",
      "conv_1:u-5",
      "conv_1:u-6",
      "conv_1:a-7",
    ]);
  });

  it("trims the preview, cuts past 40 characters and uses _ without a conversation", () => {
    const list = new ChatBlocks();
    const forty = "一二三四五六七八九十".repeat(4);
    list.addUserMessage(`  ${forty}  `);
    list.addUserMessage(`${forty}末`);
    list.addUserMessage("");
    expect(buildJumpEntries(list.blocks, null).map((e) => [e.key, e.preview])).toEqual([
      ["_:u-0", forty],
      ["_:u-1", `${forty}…`],
      ["_:u-2", ""],
    ]);
    expect(buildJumpEntries([], "c")).toEqual([]);
  });
});
