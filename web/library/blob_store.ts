// The content-addressed folder that keeps the bytes of every imported file:
// "<Documents>/kelvro/blobs/<first two hex digits>/<SHA-256 in hex>", shared by
// all users. A content is written once; a second store of the same bytes finds
// the file and writes nothing.
import { fs, path } from "../platform";
import { hex4 } from "../engine/ids";

const HASH_FORM = /^[0-9a-f]{64}$/;

/** The SHA-256 of the bytes as 64 lower-case hexadecimal digits. */
export async function sha256Hex(bytes: Uint8Array): Promise<string> {
  const digest = new Uint8Array(await crypto.subtle.digest("SHA-256", bytes as Uint8Array<ArrayBuffer>));
  let out = "";
  for (const b of digest) out += b.toString(16).padStart(2, "0");
  return out;
}

export interface BlobFiles {
  exists(p: string): Promise<boolean>;
  mkdir(p: string, options: { recursive?: boolean }): Promise<void>;
  readFile(p: string): Promise<Uint8Array>;
  writeFile(p: string, data: Uint8Array): Promise<void>;
  rename(from: string, to: string): Promise<void>;
  remove(p: string): Promise<void>;
  /**
   * Copies a file on the host and answers the SHA-256 of the copied bytes (absent: `putFile`
   * reads the file and writes its bytes back).
   */
  copyFileHashed?(from: string, to: string): Promise<{ sha256: string }>;
}

const hostFiles: BlobFiles = {
  exists: (p) => fs.exists(p),
  mkdir: (p, options) => fs.mkdir(p, options),
  readFile: (p) => fs.readFile(p),
  writeFile: (p, data) => fs.writeFile(p, data),
  rename: (from, to) => fs.rename(from, to),
  remove: (p) => fs.remove(p),
  copyFileHashed: (from, to) => fs.copyFileHashed(from, to),
};

async function defaultRoot(): Promise<string> {
  return path.join(await path.documentDir(), "kelvro", "blobs");
}

let writeCounter = 0;

export class BlobStore {
  readonly #rootOf: () => Promise<string>;
  readonly #files: BlobFiles;
  #root: Promise<string> | null = null;

  /** `root` answers the blob folder (the documents folder's "kelvro/blobs" unless given). */
  constructor(options: { root?: () => Promise<string>; files?: BlobFiles } = {}) {
    this.#rootOf = options.root ?? defaultRoot;
    this.#files = options.files ?? hostFiles;
  }

  /** The blob folder, created on first use and remembered (a failed creation is tried again next time). */
  root(): Promise<string> {
    this.#root ??= (async () => {
      const root = await this.#rootOf();
      await this.#files.mkdir(root, { recursive: true });
      return root;
    })().catch((err: unknown) => {
      this.#root = null;
      throw err;
    });
    return this.#root;
  }

  /** The file of a hash, its two-character folder created; null for text that is no SHA-256 in hex. */
  async #fileOf(hash: string): Promise<string | null> {
    // The hash is read back from the database: only the exact form may become a path.
    if (!HASH_FORM.test(hash)) return null;
    const folder = await path.join(await this.root(), hash.slice(0, 2));
    await this.#files.mkdir(folder, { recursive: true });
    return path.join(folder, hash);
  }

  /** Stores the bytes under their hash and answers it. */
  async putBytes(bytes: Uint8Array): Promise<string> {
    const hash = await sha256Hex(bytes);
    const file = (await this.#fileOf(hash))!;
    if (await this.#files.exists(file)) return hash;
    // Each write has a temporary name of its own, so two stores of the same bytes
    // at once never write into one file; the second rename replaces equal bytes.
    writeCounter += 1;
    const tmp = `${file}.${Date.now().toString(36)}${writeCounter.toString(36)}${hex4()}.tmp`;
    try {
      await this.#files.writeFile(tmp, bytes);
      await this.#files.rename(tmp, file);
    } catch (err) {
      await this.#files.remove(tmp).catch(() => undefined);
      throw err;
    }
    return hash;
  }

  /** Stores the whole file and answers its hash. */
  async putFile(absPath: string): Promise<string> {
    const copy = this.#files.copyFileHashed?.bind(this.#files);
    if (!copy) return this.putBytes(await this.#files.readFile(absPath));
    // The host copies the file into the blob folder and hashes the bytes as it copies them,
    // so none cross to the page, and the stored blob is exactly the bytes its name hashes,
    // even when the file changes meanwhile.
    writeCounter += 1;
    const tmp = await path.join(await this.root(), `${Date.now().toString(36)}${writeCounter.toString(36)}${hex4()}.tmp`);
    try {
      const { sha256: hash } = await copy(absPath, tmp);
      const file = await this.#fileOf(hash);
      if (file === null) throw new Error(`the host answered no SHA-256 for ${absPath}`);
      if (await this.#files.exists(file)) await this.#files.remove(tmp);
      else await this.#files.rename(tmp, file);
      return hash;
    } catch (err) {
      await this.#files.remove(tmp).catch(() => undefined);
      throw err;
    }
  }

  /** The absolute path of a stored blob, or null when there is none. */
  async getFile(hash: string): Promise<string | null> {
    const file = await this.#fileOf(hash);
    if (file === null) return null;
    return (await this.#files.exists(file)) ? file : null;
  }
}
