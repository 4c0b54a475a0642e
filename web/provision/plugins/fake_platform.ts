// An in-memory stand-in for the host's file, path and secrets services, for the plugin
// modules' unit tests: `vi.mock("../../platform", () => fakePlatform)`.

interface Node {
  kind: "dir" | "file";
  text?: string;
}

export const DOCUMENTS = "/docs";
export const PLUGINS_ROOT = "/docs/kelvro/plugins";

const nodes = new Map<string, Node>();
const secretValues = new Map<string, string>();
export const secretCalls: string[] = [];
let failingSecretSet: string | null = null;

function normalize(p: string): string {
  const out: string[] = [];
  for (const part of p.split("/")) {
    if (part === "" || part === ".") continue;
    if (part === "..") out.pop();
    else out.push(part);
  }
  return "/" + out.join("/");
}

function parentOf(p: string): string {
  return p.slice(0, p.lastIndexOf("/")) || "/";
}

/** Empties the file system and the secrets. */
export function resetFakePlatform(): void {
  nodes.clear();
  nodes.set("/", { kind: "dir" });
  secretValues.clear();
  secretCalls.length = 0;
  failingSecretSet = null;
}

function ensureDir(p: string): void {
  const n = normalize(p);
  if (n !== "/") ensureDir(parentOf(n));
  if (!nodes.has(n)) nodes.set(n, { kind: "dir" });
}

/** Writes files, creating their folders: {"/a/b.txt": "text"}; a value of null makes a folder. */
export function putFiles(files: Record<string, string | null>): void {
  for (const [p, text] of Object.entries(files)) {
    const n = normalize(p);
    if (text === null) ensureDir(n);
    else {
      ensureDir(parentOf(n));
      nodes.set(n, { kind: "file", text });
    }
  }
}

/** Makes the next `secrets.set` of this key reject with `error`. */
export function failSecretSet(key: string | null): void {
  failingSecretSet = key;
}

export function storedSecret(service: string, key: string): string | undefined {
  return secretValues.get(`${service}/${key}`);
}

export function hasPath(p: string): boolean {
  return nodes.has(normalize(p));
}

resetFakePlatform();

export const fakePlatform = {
  fs: {
    exists: (p: string) => Promise.resolve(nodes.has(normalize(p))),
    mkdir: (p: string) => {
      ensureDir(p);
      return Promise.resolve();
    },
    readDir: (p: string) => {
      const n = normalize(p);
      if (nodes.get(n)?.kind !== "dir") return Promise.reject(`not a folder: ${p}`);
      const entries = [...nodes.entries()]
        .filter(([key]) => key !== n && parentOf(key) === n)
        .map(([key, node]) => ({ name: key.slice(key.lastIndexOf("/") + 1), isDirectory: node.kind === "dir", isFile: node.kind === "file", isSymlink: false }));
      return Promise.resolve(entries);
    },
    readTextFile: (p: string) => {
      const node = nodes.get(normalize(p));
      if (node?.kind !== "file") return Promise.reject(`no such file: ${p}`);
      return Promise.resolve(node.text ?? "");
    },
    writeTextFile: (p: string, text: string) => {
      putFiles({ [p]: text });
      return Promise.resolve();
    },
  },
  path: {
    documentDir: () => Promise.resolve(DOCUMENTS),
    join: (...parts: string[]) => Promise.resolve(normalize(parts.join("/"))),
  },
  secrets: {
    get: (service: string, key: string) => {
      secretCalls.push(`get ${service}/${key}`);
      return Promise.resolve(secretValues.get(`${service}/${key}`) ?? null);
    },
    set: (service: string, key: string, value: string) => {
      secretCalls.push(`set ${service}/${key}`);
      if (failingSecretSet === key) return Promise.reject("Secret Service 不可用");
      secretValues.set(`${service}/${key}`, value);
      return Promise.resolve();
    },
    remove: (service: string, key: string) => {
      secretCalls.push(`delete ${service}/${key}`);
      secretValues.delete(`${service}/${key}`);
      return Promise.resolve();
    },
  },
};
