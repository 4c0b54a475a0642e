#!/usr/bin/env node
// Prints the longest functions of the front end, longest first: the lines each spans (from
// its first line to its last, comments and blank lines included), its name and its place.
// A function nested in another is counted by itself and inside its parent. Test files,
// benchmarks and the end-to-end tests are left out unless --tests is given.
//
//   node tools/web_longest_functions.mjs [--top N] [--tests] [path ...]
//
// A path (a folder or a file under web/) narrows the listing. Uses the TypeScript compiler
// of web/node_modules.
import { existsSync, readdirSync, readFileSync, statSync } from "node:fs";
import { createRequire } from "node:module";
import { dirname, join, relative, resolve } from "node:path";
import { fileURLToPath } from "node:url";

const web = resolve(dirname(fileURLToPath(import.meta.url)), "../web");
const ts = createRequire(join(web, "package.json"))("typescript");

const args = process.argv.slice(2);
let top = 25;
let tests = false;
const paths = [];
for (let i = 0; i < args.length; i++) {
  if (args[i] === "--top") top = Number(args[++i]);
  else if (args[i] === "--tests") tests = true;
  else paths.push(args[i]);
}
if (!Number.isInteger(top) || top < 1) {
  console.error("usage: web_longest_functions.mjs [--top N] [--tests] [path ...]");
  process.exit(2);
}

const SKIPPED = new Set(["node_modules", "dist", "coverage", "artifacts"]);
const TEST = /\.(test|itest|btest)\.tsx?$|(^|\/)(tests|bench|e2e|test)\//;

function sources(path) {
  if (statSync(path).isFile()) return /\.tsx?$/.test(path) && !path.endsWith(".d.ts") ? [path] : [];
  return readdirSync(path)
    .filter((name) => !SKIPPED.has(name))
    .flatMap((name) => sources(join(path, name)));
}

/** The name a reader knows the function by: its own, its variable's, its property's, or its class and method. */
function nameOf(node) {
  const own = node.name && ts.isIdentifier(node.name) ? node.name.text : node.name?.getText();
  const parent = node.parent;
  if (ts.isMethodDeclaration(node) || ts.isConstructorDeclaration(node) || ts.isGetAccessor(node) || ts.isSetAccessor(node)) {
    const cls = parent && (ts.isClassLike(parent) ? parent.name?.text : undefined);
    const method = ts.isConstructorDeclaration(node) ? "constructor" : own;
    return cls ? `${cls}.${method}` : method;
  }
  if (own) return own;
  if (parent && ts.isVariableDeclaration(parent)) return parent.name.getText();
  if (parent && ts.isPropertyAssignment(parent)) return parent.name.getText();
  if (parent && ts.isCallExpression(parent)) {
    // A component wrapped in memo()/forwardRef(), or a callback handed to a call.
    const holder = parent.parent;
    if (holder && ts.isVariableDeclaration(holder)) return holder.name.getText();
    return `(callback of ${parent.expression.getText().slice(0, 40)})`;
  }
  return "(anonymous)";
}

const rows = [];
const roots = paths.length > 0 ? paths.map((p) => resolve(p)) : [web];
for (const root of roots) {
  if (!existsSync(root) || relative(web, root).startsWith("..")) {
    console.error(`not a path under ${web}: ${root}`);
    process.exit(2);
  }
}
for (const file of roots.flatMap(sources)) {
  const path = relative(web, file);
  if (!tests && TEST.test(path)) continue;
  const source = ts.createSourceFile(file, readFileSync(file, "utf8"), ts.ScriptTarget.Latest, true);
  const visit = (node) => {
    if (ts.isFunctionLike(node) && "body" in node && node.body) {
      const first = source.getLineAndCharacterOfPosition(node.getStart(source)).line;
      const last = source.getLineAndCharacterOfPosition(node.getEnd()).line;
      rows.push({ lines: last - first + 1, name: nameOf(node), where: `${path}:${first + 1}` });
    }
    ts.forEachChild(node, visit);
  };
  visit(source);
}

rows.sort((a, b) => b.lines - a.lines || a.where.localeCompare(b.where));
for (const row of rows.slice(0, top)) console.log(`${String(row.lines).padStart(5)}  ${row.name}  ${row.where}`);
