export {
  createBashTool,
  DEFAULT_TIMEOUT_MS,
  exitIsError,
  exitTag,
  hostBashHost,
  IN_MEMORY_OUTPUT_LIMIT,
  MAX_RESULT_CHARS,
  MAX_TIMEOUT_MS,
  resultFromFile,
  type BashChangeScan,
  type BashHost,
  type BashToolOptions,
} from "./bash_tool";
export { commandLineFor, type CommandLine } from "../command_line";
