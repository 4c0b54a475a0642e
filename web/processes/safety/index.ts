export {
  checkBashSafety,
  checkGitCommit,
  checkObfuscatedFlags,
  hasMalformedTokens,
  isSafeHeredocSubstitution,
  type SafetyContext,
  type SafetyVerdict,
} from "./bash_safety";
export { type ProtectedPlaces } from "./hard_blocks";
export {
  extractHeredocs,
  hasUnescapedChar,
  isEscapedAt,
  parseShellWords,
  splitQuoteViews,
  stripSafeRedirections,
  type QuoteViews,
  type ShellToken,
  type ShellWordsResult,
} from "./preparation";
export { simpleCommands, tokenizeParts, writesToFile, type PartToken, type ShellWord, type SimpleCommand } from "./command_parts";
