export {
  checkBashSafety,
  SHAPE_REFUSAL,
  withoutQuotedHeredocs,
  CARRIAGE_RETURN_MESSAGE,
  MID_WORD_HASH_MESSAGE,
  checkGitCommit,
  checkObfuscatedFlags,
  hasMalformedTokens,
  isSafeHeredocSubstitution,
  type SafetyContext,
  type SafetyVerdict,
} from "./bash_safety";
export {
  ARITHMETIC_MESSAGE,
  DD_MESSAGE,
  FORK_BOMB_MESSAGE,
  IFS_MESSAGE,
  LATER_EXPANSION_MESSAGE,
  MKFS_MESSAGE,
  RM_MESSAGE,
  type ProtectedPlaces,
} from "./hard_blocks";
export { hasUnescapedChar, isEscapedAt, splitQuoteViews, stripSafeRedirections, type QuoteViews } from "./preparation";
