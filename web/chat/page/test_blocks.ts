// Small block lists for the page's tests.
import { ErrorBlock, NoticeBlock, TextBlock, ThinkingBlock, ToolCallBlock, UserBlock, type Block } from "../blocks";

export function user(text: string, messageId?: string): UserBlock {
  return new UserBlock(text, messageId, [], []);
}

export function text(value: string, complete = true): TextBlock {
  const block = new TextBlock();
  block.append(value);
  if (complete) block.markComplete();
  return block;
}

export function thinking(value: string): ThinkingBlock {
  const block = new ThinkingBlock();
  block.append(value);
  block.markComplete();
  return block;
}

export function tool(name: string, result?: string, isError = false): ToolCallBlock {
  const block = new ToolCallBlock(`toolu_${name}_${Math.random().toString(36).slice(2, 8)}`, name);
  block.appendArguments("{}");
  block.markInputComplete();
  if (result !== undefined) {
    block.markExecutionStarted();
    block.markResult(result, isError, []);
  }
  return block;
}

export function error(code: string, message: string): ErrorBlock {
  return new ErrorBlock(code, message);
}

export function notice(value: string): NoticeBlock {
  return new NoticeBlock(value);
}

export type { Block };
