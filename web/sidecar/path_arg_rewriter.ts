// Makes the relative paths in a sidecar tool's arguments absolute against the
// conversation's working directory, so the sidecar opens the files the model
// sees there. Only text values under the path keys are touched, and only when
// the joined path names an existing file or folder; a new output file keeps the
// name the model wrote. A failure anywhere leaves the value as it was.
import { fs, path } from "../platform";
import { getCurrentUser } from "../shell/auth/auth_store";
import { DEFAULT_USER_ID, WorkdirLocator } from "../engine/workdir";

/** The argument names whose text values are paths (case-sensitive). */
export const PATH_ARG_KEYS = [
  "path",
  "source_path",
  "target_path",
  "content_path",
  "template_path",
  "file_path",
  "output_path",
  "input_path",
  "csv_path",
  "excel_path",
  "image",
  "image_path",
] as const;

const PATH_KEYS: ReadonlySet<string> = new Set(PATH_ARG_KEYS);

/** A drive path, a UNC path, a rooted path, or one of the folders the sidecar resolves itself. */
const PASS_THROUGH = /^(?:[A-Za-z]:[\\/]|\\\\|\/|library[\\/]|outputs[\\/])/;

/** The signed-in account's id, or "default". */
export function currentUserId(): string {
  return getCurrentUser()?.id || DEFAULT_USER_ID;
}

export class PathArgRewriter {
  constructor(readonly locator: WorkdirLocator) {}

  /** The arguments with their paths resolved; unchanged without a conversation or its folder. */
  async transformArgs(args: unknown, conversationId: string | undefined): Promise<unknown> {
    if (!conversationId) return args;
    let workdir: string;
    try {
      workdir = await this.locator.ensureWorkdir(conversationId);
    } catch {
      return args;
    }
    return this.walk(args, workdir, false);
  }

  /** A new value; texts are resolved when `pathKey` is set, which nested objects judge by their own keys. */
  async walk(value: unknown, workdir: string, pathKey: boolean): Promise<unknown> {
    if (typeof value === "string") return pathKey ? this.resolveOne(value, workdir) : value;
    if (Array.isArray(value)) return Promise.all(value.map((v) => this.walk(v, workdir, pathKey)));
    if (typeof value === "object" && value !== null) {
      const entries = Object.entries(value);
      const walked = await Promise.all(entries.map(([key, v]) => this.walk(v, workdir, PATH_KEYS.has(key))));
      return Object.fromEntries(entries.map(([key], i) => [key, walked[i]]));
    }
    return value;
  }

  async resolveOne(text: string, workdir: string): Promise<string> {
    if (text === "" || PASS_THROUGH.test(text)) return text;
    try {
      const joined = await path.normalize(await path.join(workdir, text));
      return (await fs.exists(joined)) ? joined : text;
    } catch {
      return text;
    }
  }
}

let rewriter: PathArgRewriter | null = null;

/** The page's one rewriter, for the user signed in when it is first asked for. */
export function getPathArgRewriter(): PathArgRewriter {
  rewriter ??= new PathArgRewriter(new WorkdirLocator(currentUserId()));
  return rewriter;
}

/** Forgets the page's rewriter (tests). */
export function resetPathArgRewriterForTests(): void {
  rewriter = null;
}
