// `delete_file`, `delete_folder`, `move_file` and `copy_file`. Every file about to
// change or go is handed to the file change hook first.
import { z } from "zod";
import type { Tool } from "../../engine/tool";
import type { WorkdirAccess } from "../../engine/workdir";
import { formatByteSize } from "./codec";
import { final, inWorkdir, namesWorkdir, trimmedArg, workdirRoot, type FileToolBase, type FileToolDeps } from "./common";
import { beforeFileChange } from "./file_change_hook";
import type { FileInfo } from "../../platform/fs";
import type { FileService } from "./file_service";
import { statOrNull } from "./file_service";
import { childPath, walkFilesRecursive } from "./walk";
import { ensureParent } from "./write_tools";

const noApproval = () => Promise.resolve(false);
const allowed = () => Promise.resolve({ allowed: true });

const DELETE_FILE_DESCRIPTION = `Deletes a single file of the conversation working directory.
- Files only: use \`delete_folder\` for subdirectories.
- **Permanent** — there is no trash/recycle.

## When NOT to use
- ❌ Content worth keeping: save it with \`library_save\` first.
- ❌ Folders: use \`delete_folder\`.`;

const DELETE_FOLDER_DESCRIPTION = `Recursively deletes a subdirectory of the conversation working directory, with everything inside it, in one shot.
- Deleting the working directory itself is rejected.

## When NOT to use
- ❌ Keeping some of the files: list the folder and delete files one by one with \`delete_file\`.
- ❌ Single files: use \`delete_file\`.`;

const MOVE_DESCRIPTION = `Renames or moves a file or directory inside the conversation working directory.
- Parent folders of \`to\` are created.
- An existing \`to\` is refused unless \`overwrite: true\`.

## When NOT to use
- ❌ Saving to the library: use \`library_save\`.
- ❌ ".." or absolute paths.
- ❌ Moving the working directory itself.
- ❌ When the source should stay: use \`copy_file\`.`;

const COPY_DESCRIPTION = `Copies one **file** inside the conversation working directory (directory copy not supported, to avoid accidental workdir duplication blowing up disk).
- Parent folders of \`to\` are created.
- An existing \`to\` is refused unless \`overwrite: true\`.

## When NOT to use
- ❌ Versioned backups: name it \`xx-v2.csv\` directly.
- ❌ Folders: a Python \`shutil.copytree\` one-liner through \`bash\` if really needed.
- ❌ Pulling a library file in: \`library_get(name, with_path=true)\` then a shell copy.`;

const overwriteField = z.boolean().optional().describe("目标存在时是否覆盖(默认 false,拒绝)");

const deleteFileSchema = z.strictObject({ path: z.string().describe("对话工作目录内的相对路径") });
const deleteFolderSchema = z.strictObject({ path: z.string().describe("对话工作目录内的相对子文件夹路径") });
const moveSchema = z.strictObject({
  from: z.string().describe("源路径(对话工作目录内相对路径)"),
  to: z.string().describe("目标路径(对话工作目录内相对路径,父目录自动 mkdir)"),
  overwrite: overwriteField,
});
const copySchema = z.strictObject({
  from: z.string().describe("源文件路径(对话工作目录内)"),
  to: z.string().describe("目标路径(对话工作目录内)"),
  overwrite: overwriteField,
});

const strip = (p: string) => p.replace(/[\\/]+$/, "");

export function createDeleteFileTool(base: FileToolBase): Tool {
  return {
    name: "delete_file",
    description: DELETE_FILE_DESCRIPTION,
    inputSchema: deleteFileSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 500,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const relative = trimmedArg(input, "path");
      const absolute = await deps.files.resolve(relative, "write");
      if (absolute === null) {
        yield final(`路径无效或越界:${relative}`, true);
        return;
      }
      const info = await statOrNull(deps.files, absolute);
      if (!info && !(await deps.files.exists(absolute))) {
        yield final(`文件不存在:${relative}`, true);
        return;
      }
      if (info?.isDirectory) {
        yield final(`${relative} 是目录,请用 delete_folder`, true);
        return;
      }
      await beforeFileChange(ctx, deps.locator, [absolute]);
      await deps.files.remove(absolute);
      deps.readStates.delete(absolute);
      yield final(`已删除 ${relative}`);
    },
  };
}

async function isWorkdir(deps: FileToolDeps, absolute: string): Promise<boolean> {
  return strip(absolute) === (await workdirRoot(deps));
}

export function createDeleteFolderTool(base: FileToolBase): Tool {
  return {
    name: "delete_folder",
    description: DELETE_FOLDER_DESCRIPTION,
    inputSchema: deleteFolderSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 500,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const relative = trimmedArg(input, "path");
      if (namesWorkdir(relative)) {
        yield final("不允许删除 cwd 自身", true);
        return;
      }
      const absolute = await deps.files.resolve(relative, "write");
      if (absolute === null) {
        yield final(`路径无效或越界:${relative}`, true);
        return;
      }
      if (!(await deps.files.exists(absolute))) {
        yield final(`目录不存在:${relative}`, true);
        return;
      }
      if (await isWorkdir(deps, absolute)) {
        yield final("不允许删除 cwd 自身", true);
        return;
      }
      const info = await statOrNull(deps.files, absolute);
      if (info && !info.isDirectory) {
        yield final(`${relative} 不是目录,请用 delete_file`, true);
        return;
      }
      const files = await walkFilesRecursive(deps.files, absolute);
      await beforeFileChange(
        ctx,
        deps.locator,
        files.map((f) => f.absolute),
      );
      await deps.files.remove(absolute, { recursive: true });
      yield final(`已递归删除 ${relative}`);
    },
  };
}

/** Copies a folder with everything below it (links passed over). */
async function copyFolder(files: FileService, from: string, to: string): Promise<void> {
  await files.mkdir(to, { recursive: true });
  for (const entry of await files.readDir(from)) {
    if (entry.isSymlink) continue;
    const source = childPath(from, entry.name);
    const target = childPath(to, entry.name);
    if (entry.isDirectory) await copyFolder(files, source, target);
    else if (entry.isFile) await files.copyFile(source, target);
  }
}

interface ResolvedPair {
  from: string;
  to: string;
  fromAbs: string;
  toAbs: string;
  source: FileInfo;
}

/** Both paths of a move or copy resolved, and the source's stat; or the failure text. A move changes its source too. */
async function resolvePair(
  deps: FileToolDeps,
  input: Record<string, unknown>,
  missingSource: string,
  fromAccess: WorkdirAccess,
): Promise<ResolvedPair | { refused: string }> {
  const from = trimmedArg(input, "from");
  const to = trimmedArg(input, "to");
  const [fromAbs, toAbs] = [
    await deps.files.resolve(from, fromAccess),
    await deps.files.resolve(to, "write"),
  ];
  if (fromAbs === null || toAbs === null) return { refused: `路径无效或越界:from=${from}, to=${to}` };
  const source = await statOrNull(deps.files, strip(fromAbs));
  if (!source) return { refused: `${missingSource}:${from}` };
  return { from, to, fromAbs: strip(fromAbs), toAbs: strip(toAbs), source };
}

export function createMoveFileTool(base: FileToolBase): Tool {
  return {
    name: "move_file",
    description: MOVE_DESCRIPTION,
    inputSchema: moveSchema,
    isConcurrencySafe: false,
    isDestructive: true,
    maxResultChars: 500,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const pair = await resolvePair(deps, input, "源不存在", "write");
      if ("refused" in pair) {
        yield final(pair.refused, true);
        return;
      }
      const { from, to, fromAbs, toAbs, source } = pair;
      if (fromAbs === toAbs) {
        yield final("from 与 to 相同,无需移动", true);
        return;
      }
      if (await isWorkdir(deps, fromAbs)) {
        yield final("不允许移动 cwd 自身", true);
        return;
      }
      if (toAbs.startsWith(`${fromAbs}/`)) {
        yield final(`不能把目录移到它自己里面:from=${from}, to=${to}`, true);
        return;
      }
      const targetExists = await deps.files.exists(toAbs);
      if (targetExists && input.overwrite !== true) {
        yield final(`目标已存在 ${to};加 overwrite=true 才允许覆盖`, true);
        return;
      }
      await ensureParent(deps, toAbs);
      const targetIsFolder = targetExists && ((await statOrNull(deps.files, toAbs))?.isDirectory ?? false);
      // A folder's files go to the hook, then the same names under the target, so a rewind can put them back.
      const handed: string[] = [];
      if (source.isDirectory) {
        const inside = await walkFilesRecursive(deps.files, fromAbs);
        handed.push(...inside.map((f) => f.absolute), ...inside.map((f) => `${toAbs}/${f.relative}`));
      } else {
        handed.push(fromAbs, toAbs);
      }
      // A folder overwritten goes with every file in it: those go to the hook as well.
      if (targetIsFolder) {
        const replaced = (await walkFilesRecursive(deps.files, toAbs)).map((f) => f.absolute);
        handed.push(...replaced.filter((p) => !handed.includes(p)));
      }
      await beforeFileChange(ctx, deps.locator, handed.filter((p) => !(targetIsFolder && p === toAbs)));
      if (targetExists) await deps.files.remove(toAbs, { recursive: targetIsFolder });
      try {
        await deps.files.rename(fromAbs, toAbs);
      } catch {
        if (source.isDirectory) {
          await copyFolder(deps.files, fromAbs, toAbs);
          await deps.files.remove(fromAbs, { recursive: true });
        } else {
          await deps.files.copyFile(fromAbs, toAbs);
          await deps.files.remove(fromAbs);
        }
      }
      // What was read under either name no longer describes the file there.
      deps.readStates.delete(fromAbs);
      deps.readStates.delete(toAbs);
      yield final(`已移动 ${from} → ${to}`);
    },
  };
}

export function createCopyFileTool(base: FileToolBase): Tool {
  return {
    name: "copy_file",
    description: COPY_DESCRIPTION,
    inputSchema: copySchema,
    isConcurrencySafe: false,
    isDestructive: false,
    maxResultChars: 500,
    requiresApproval: noApproval,
    checkPermissions: allowed,
    async *call(input, ctx) {
      const deps = inWorkdir(base, ctx);
      const pair = await resolvePair(deps, input, "源文件不存在", "read");
      if ("refused" in pair) {
        yield final(pair.refused, true);
        return;
      }
      const { from, to, fromAbs, toAbs, source } = pair;
      if (source.isDirectory) {
        yield final("from 是目录,本工具不支持复制目录(避免无意扩张磁盘)", true);
        return;
      }
      if (fromAbs === toAbs) {
        yield final("from 与 to 相同,无需复制", true);
        return;
      }
      const target = await statOrNull(deps.files, toAbs);
      if (target && input.overwrite !== true) {
        yield final(`目标已存在 ${to};加 overwrite=true 才允许覆盖`, true);
        return;
      }
      if (target?.isDirectory) {
        yield final(`目标是目录 ${to},不能用文件覆盖`, true);
        return;
      }
      await ensureParent(deps, toAbs);
      await beforeFileChange(ctx, deps.locator, [toAbs]);
      await deps.files.copyFile(fromAbs, toAbs);
      deps.readStates.delete(toAbs);
      yield final(`已复制 ${from} → ${to}(${formatByteSize(source.size)})`);
    },
  };
}
