// What a user reads on a failure: one sentence of ours (what happened, what to do), then the
// other side's own message, cut.

import { cutText } from "./sse";

/** The longest part of the other side's message that is shown. */
const FAILURE_DETAIL_CHARS = 500;

/** "<sentence>。详情:<detail, cut>", or the sentence alone when the other side said nothing. */
export function failureText(sentence: string, detail: string): string {
  const said = detail.trim();
  return said === "" ? sentence : `${sentence}。详情:${cutText(said, FAILURE_DETAIL_CHARS)}`;
}
