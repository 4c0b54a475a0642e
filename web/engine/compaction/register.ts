// Hands the chat turn its persisted-result store, the `read_tool_result` row, the
// title generator and the attachment block. Loaded with the engine assembly.
import { buildAttachmentBlock } from "../attachments";
import { registerSharedService, sharedService } from "../shared_services";
import { TitleGenerator } from "../titles";
import { registerToolRow } from "../tool_table";
import { setChatTurnHooks } from "../turn_hooks";
import { createReadToolResultTool } from "./read_tool_result";
import { ToolResultStorage } from "./tool_result_storage";

/** Registers the store's row (at load); a fresh process does this once, tests after a reset again. */
export function registerToolResultStorage(): void {
  registerSharedService("toolResultStorage", () => new ToolResultStorage());
}

registerToolResultStorage();

registerToolRow("read_tool_result", {
  build: () => {
    const storage = sharedService("toolResultStorage");
    return storage ? [createReadToolResultTool(storage)] : [];
  },
});

setChatTurnHooks({
  generateTitle: ({ provider, model, messages }) => new TitleGenerator({ aiProvider: provider, model }).generate(messages),
  buildAttachmentBlock,
});
