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
export { extractHeredocs, hasUnescapedChar, isEscapedAt, splitQuoteViews, stripSafeRedirections, type QuoteViews } from "./preparation";
