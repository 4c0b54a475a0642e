// Input validation of tool calls and the texts the model reads when it fails.

import type { z } from "zod";
import { isValidatorSchema, type ToolInputSchema } from "./tool";

export type ValidationResult = { ok: true; value: Record<string, unknown> } | { ok: false; problem: string };

type PathKey = string | number | symbol;

/** Object keys joined with ".", list positions as "[i]": rows[2].name. */
export function formatPath(path: readonly PathKey[]): string {
  let out = "";
  for (const key of path) {
    if (typeof key === "number") out += `[${key}]`;
    else out += out === "" ? String(key) : `.${String(key)}`;
  }
  return out;
}

/** The JSON type of a value as the texts name it. */
export function jsonTypeOf(value: unknown): string {
  if (value === null) return "null";
  if (Array.isArray(value)) return "array";
  if (value === undefined) return "undefined";
  return typeof value;
}

function valueAt(input: unknown, path: readonly PathKey[]): unknown {
  let cur: unknown = input;
  for (const key of path) {
    if (cur === null || typeof cur !== "object") return undefined;
    cur = (cur as Record<PathKey, unknown>)[key];
  }
  return cur;
}

function expectedName(expected: unknown): string {
  const text = String(expected);
  return text === "int" ? "integer" : text;
}

function header(toolName: string, lines: string[]): string {
  return `${toolName} failed due to the following ${lines.length > 1 ? "issues" : "issue"}:\n${lines.join("\n")}`;
}

function issueLines(issues: readonly z.core.$ZodIssue[], input: unknown): string[] {
  const missing: string[] = [];
  const undeclared: string[] = [];
  const wrongType: string[] = [];
  const other: string[] = [];
  for (const issue of issues) {
    const path = formatPath(issue.path);
    const prefix = issue.path.length > 0 ? `The parameter \`${path}\` ` : "";
    switch (issue.code) {
      case "invalid_type": {
        const value = valueAt(input, issue.path);
        if (value === undefined && issue.path.length > 0) missing.push(`The required parameter \`${path}\` is missing`);
        else
          wrongType.push(
            `The parameter \`${path}\` type is expected as \`${expectedName(issue.expected)}\` but provided as \`${jsonTypeOf(value)}\``,
          );
        break;
      }
      case "unrecognized_keys":
        for (const key of issue.keys) undeclared.push(`An unexpected parameter \`${formatPath([...issue.path, key])}\` was provided`);
        break;
      case "invalid_value": {
        const values = issue.values ?? [];
        const allowed = values.length > 0 ? ` (allowed: ${values.map((v) => String(v)).join(", ")})` : "";
        other.push(`${prefix}has an invalid value${allowed}`);
        break;
      }
      case "too_small": {
        const n = String(issue.minimum);
        if (issue.origin === "string") other.push(`${prefix}is too short (minimum length ${n})`);
        else if (issue.origin === "array" || issue.origin === "set") other.push(`${prefix}has too few items (minimum ${n})`);
        else other.push(`${prefix}is too small (minimum ${n})`);
        break;
      }
      case "too_big": {
        const n = String(issue.maximum);
        if (issue.origin === "string") other.push(`${prefix}is too long (maximum length ${n})`);
        else if (issue.origin === "array" || issue.origin === "set") other.push(`${prefix}has too many items (maximum ${n})`);
        else other.push(`${prefix}is too large (maximum ${n})`);
        break;
      }
      case "invalid_format":
        other.push(`${prefix}does not match expected format${issue.format ? ` \`${issue.format}\`` : ""}`);
        break;
      default:
        other.push(`${prefix}${issue.message}`);
    }
  }
  return [...missing, ...undeclared, ...wrongType, ...other];
}

function plainSchemaLines(schema: Record<string, unknown>, args: Record<string, unknown>): string[] {
  const lines: string[] = [];
  const required = Array.isArray(schema.required) ? schema.required : [];
  for (const name of required) {
    if (typeof name === "string" && args[name] === undefined) lines.push(`The required parameter \`${name}\` is missing`);
  }
  const props =
    schema.properties !== null && typeof schema.properties === "object" ? (schema.properties as Record<string, unknown>) : {};
  for (const [name, value] of Object.entries(args)) {
    const prop = props[name];
    if (prop === null || typeof prop !== "object") continue;
    const type = (prop as Record<string, unknown>).type;
    if (typeof type !== "string") continue;
    // The JSON type as the light check sees it: lists are arrays, null is an object.
    const actual = Array.isArray(value) ? "array" : value === null ? "object" : typeof value;
    const ok = type === "integer" ? typeof value === "number" && Number.isInteger(value) : actual === type;
    if (!ok) lines.push(`The parameter \`${name}\` type is expected as \`${type}\` but provided as \`${actual}\``);
  }
  return lines;
}

/**
 * Validates the parsed arguments of one call. On success gives the input the
 * tool receives (the validator's output for a validator schema: defaults filled in).
 */
export function validateToolInput(toolName: string, schema: ToolInputSchema, parsed: Record<string, unknown>): ValidationResult {
  if (typeof parsed._parseError === "string") return { ok: false, problem: `invalid JSON — ${parsed._parseError}` };
  const args: Record<string, unknown> = { ...parsed };
  delete args._parseError;
  if (isValidatorSchema(schema)) {
    const result = schema.safeParse(args);
    if (result.success) {
      const value = result.data;
      return { ok: true, value: value !== null && typeof value === "object" ? (value as Record<string, unknown>) : args };
    }
    const lines = issueLines(result.error.issues, args);
    return { ok: false, problem: header(toolName, lines.length > 0 ? lines : [result.error.message]) };
  }
  const lines = plainSchemaLines(schema, args);
  if (lines.length === 0) return { ok: true, value: args };
  return { ok: false, problem: header(toolName, lines) };
}
