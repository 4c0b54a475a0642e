// What the tool pipeline asks of the permission service. The service itself
// (modes, policy file, approval queue) lives beside the engine and is handed in
// at assembly.

import type { ToolContext } from "./tool";

export type PermissionMode = "default" | "auto" | "acceptEdits" | "bypass" | "plan";

export interface ApprovalRequest {
  toolName: string;
  /** The parsed arguments. */
  input: Record<string, unknown>;
  /** Its `signal` is the turn's abort signal. */
  ctx: ToolContext;
  /** The tool's `getRuleMatchContent` of the input, when it has one. */
  contentForRuleMatch?: string;
  /** The tool's own checks want the user asked even when a rule or grant would allow (the finding). */
  askReason?: string;
  /** The digests of the files the command's script runners read (package.json, Makefile …), by name; "" for a missing one. */
  watchedFiles?: Record<string, string>;
}

export interface PermissionDecision {
  allowed: boolean;
  denyReason?: string;
}

export interface PermissionService {
  request(req: ApprovalRequest): Promise<PermissionDecision>;
  /** The current permission mode; in plan mode the pipeline asks about every call. */
  getMode(): PermissionMode;
}
