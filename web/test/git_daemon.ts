// Git repositories served by a real `git daemon` on a loopback port, so the host clones
// them over git:// as it would a publisher's marketplace. Tests make the repositories
// here (files, branches, later commits), each one a bare repository below the daemon's
// folder, reachable as git://127.0.0.1:<port>/<name>.git.
import { execFile, spawn, type ChildProcess } from "node:child_process";
import { mkdirSync, mkdtempSync, rmSync, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import { dirname, join } from "node:path";
import { promisify } from "node:util";

const run = promisify(execFile);

/** Git of the tests reads no configuration of the machine or the user it runs for. */
const GIT_ENV: NodeJS.ProcessEnv = {
  ...process.env,
  GIT_CONFIG_NOSYSTEM: "1",
  GIT_CONFIG_GLOBAL: "/dev/null",
  GIT_AUTHOR_NAME: "Fixture",
  GIT_AUTHOR_EMAIL: "fixture@example.invalid",
  GIT_COMMITTER_NAME: "Fixture",
  GIT_COMMITTER_EMAIL: "fixture@example.invalid",
  GIT_TERMINAL_PROMPT: "0",
};

async function git(cwd: string, ...args: string[]): Promise<string> {
  const { stdout } = await run("git", args, { cwd, env: GIT_ENV, maxBuffer: 64 * 1024 * 1024 });
  return stdout.trim();
}

/** A free loopback port: the system picks one for a moment, then lets it go. */
function freePort(): Promise<number> {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.once("error", reject);
    server.listen(0, "127.0.0.1", () => {
      const { port } = server.address() as { port: number };
      server.close(() => resolve(port));
    });
  });
}

/** Files of one commit: path in the repository -> content (text or bytes). */
export type RepoFiles = Record<string, string | Buffer>;

export class GitDaemon {
  #dir = "";
  #child: ChildProcess | null = null;
  port = 0;

  /** The folder whose bare repositories the daemon serves. */
  get root(): string {
    return join(this.#dir, "served");
  }

  /** Starts the daemon; answers once it accepts connections. */
  async start(): Promise<void> {
    this.#dir = mkdtempSync(join(tmpdir(), "kelvro-git-"));
    mkdirSync(this.root, { recursive: true });
    // Another program may take the chosen port before the daemon binds it: try a few.
    let lastError: unknown = null;
    for (let attempt = 0; attempt < 5; attempt++) {
      const port = await freePort();
      try {
        this.#child = await this.#spawn(port);
        this.port = port;
        return;
      } catch (err) {
        lastError = err;
      }
    }
    throw new Error(`git daemon did not start: ${String(lastError)}`);
  }

  #spawn(port: number): Promise<ChildProcess> {
    const args = ["daemon", "--verbose", "--reuseaddr", "--export-all", "--informative-errors", "--listen=127.0.0.1", `--port=${port}`];
    const child = spawn("git", [...args, `--base-path=${this.root}`, this.root], { env: GIT_ENV, stdio: ["ignore", "ignore", "pipe"] });
    return new Promise((resolve, reject) => {
      let text = "";
      const timer = setTimeout(() => fail(new Error(`no "Ready to rumble" within 30 s: ${text}`)), 30_000);
      const fail = (err: Error) => {
        clearTimeout(timer);
        child.kill("SIGKILL");
        reject(err);
      };
      child.once("error", fail);
      child.once("exit", (code) => fail(new Error(`git daemon exited with ${code}: ${text}`)));
      child.stderr.setEncoding("utf8");
      child.stderr.on("data", (piece: string) => {
        text += piece;
        if (text.includes("Ready to rumble")) {
          clearTimeout(timer);
          child.removeAllListeners("exit");
          child.removeAllListeners("error");
          // The daemon's log keeps flowing; nobody reads it any more.
          child.stderr.removeAllListeners("data");
          child.stderr.resume();
          resolve(child);
        }
      });
    });
  }

  /** git://127.0.0.1:<port>/<name>.git */
  url(name: string): string {
    return `git://127.0.0.1:${this.port}/${name}.git`;
  }

  /**
   * Makes the served repository `name` with one commit of `files` on `branch` (default
   * "main", which is also the default branch a clone checks out). Answers its address.
   */
  async create(name: string, files: RepoFiles, branch = "main"): Promise<string> {
    const bare = join(this.root, `${name}.git`);
    await git(this.root, "init", "-q", "--bare", `--initial-branch=${branch}`, bare);
    await this.commit(name, files, branch);
    return this.url(name);
  }

  /**
   * One more commit on `branch` (made from the branch's head, or from the default branch when
   * it is new): `files` are written over the tree; a value of null removes the file. Answers
   * the new commit's id.
   */
  async commit(name: string, files: Record<string, string | Buffer | null>, branch = "main"): Promise<string> {
    const bare = join(this.root, `${name}.git`);
    const work = mkdtempSync(join(this.#dir, "work-"));
    try {
      await git(work, "init", "-q", `--initial-branch=${branch}`);
      await git(work, "remote", "add", "origin", bare);
      const heads = await git(work, "ls-remote", "--heads", "origin");
      const has = (b: string) => heads.split("\n").some((line) => line.endsWith(`refs/heads/${b}`));
      const base = has(branch) ? branch : heads ? (heads.split("\n")[0]!.split("refs/heads/")[1] ?? "") : "";
      if (base) {
        await git(work, "fetch", "-q", "origin", base);
        await git(work, "reset", "-q", "--hard", "FETCH_HEAD");
      }
      for (const [path, content] of Object.entries(files)) {
        const full = join(work, path);
        if (content === null) {
          rmSync(full, { force: true });
          continue;
        }
        mkdirSync(dirname(full), { recursive: true });
        writeFileSync(full, content);
      }
      await git(work, "add", "-A");
      await git(work, "commit", "-q", "--allow-empty", "-m", `fixture commit on ${branch}`);
      await git(work, "push", "-q", "origin", `HEAD:refs/heads/${branch}`);
      return await git(work, "rev-parse", "HEAD");
    } finally {
      rmSync(work, { recursive: true, force: true });
    }
  }

  async stop(): Promise<void> {
    const child = this.#child;
    this.#child = null;
    if (child && child.exitCode === null && child.signalCode === null) {
      await new Promise<void>((resolve) => {
        child.once("exit", () => resolve());
        child.kill("SIGTERM");
      });
    }
    if (this.#dir) rmSync(this.#dir, { recursive: true, force: true });
  }
}
