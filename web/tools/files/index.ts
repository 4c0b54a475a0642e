// The file tools of the working folder: read, list, find, search, write, edit,
// delete, move and copy, all over the host's file service.
import type { Tool } from "../../engine/tool";
import type { WorkdirLocator } from "../../engine/workdir";
import { createCopyFileTool, createDeleteFileTool, createDeleteFolderTool, createMoveFileTool } from "./change_tools";
import { fileToolBase } from "./common";
import { createGrepFilesTool } from "./grep";
import { fileReadStates, type FileReadStateCache } from "./read_state";
import { createFindFilesTool, createListFilesTool, createReadFileTool } from "./read_tools";
import { createEditFileTool, createWriteFileTool } from "./write_tools";

export {
  decodeFile,
  decodeText,
  detectEncoding,
  encodeText,
  formatByteSize,
  formatLineNumbered,
  sniffBinaryType,
  type TextEncodingKind,
} from "./codec";
export { setFileChangeHook, type FileChangeHook } from "./file_change_hook";
export { type FileService } from "./file_service";
export { compileGlob } from "./glob";
export { GrepIgnoredNames, GrepTypeTable } from "./grep";
export { FileReadStateCache, fileReadStates, type FileReadState } from "./read_state";
export { walkFilesRecursive, walkWorkdirFiles } from "./walk";
export { buildWriteResult, checkFreshness } from "./write_tools";

/**
 * The ten tools in the order of their row of the tool table. Their file calls are
 * the context's (`ToolContext.files`); the locator names the folder to the file-change hook.
 */
export function createFileTools(locator: WorkdirLocator, readStates: FileReadStateCache = fileReadStates): Tool[] {
  const deps = fileToolBase(locator, readStates);
  return [
    createReadFileTool(deps),
    createWriteFileTool(deps),
    createEditFileTool(deps),
    createListFilesTool(deps),
    createDeleteFileTool(deps),
    createDeleteFolderTool(deps),
    createMoveFileTool(deps),
    createCopyFileTool(deps),
    createFindFilesTool(deps),
    createGrepFilesTool(deps),
  ];
}
