// Puts the file tools into their row of the tool table.
import { registerToolRow } from "../../engine/tool_table";
import { createFileTools } from ".";

registerToolRow("file_tools", { build: (deps) => createFileTools(deps.locator) });
