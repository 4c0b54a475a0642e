// @ts-check
// Bundles a benchmark's TypeScript entry with vite (into `outDir`) and loads it, so
// the measured code runs as the page runs it, not through a test transform.
import { basename, dirname, join } from "node:path";
import { fileURLToPath, pathToFileURL } from "node:url";
import { build } from "vite";

const webRoot = join(dirname(fileURLToPath(import.meta.url)), "..");

/**
 * @param {string} entry absolute path of the .ts entry
 * @param {string} outDir a folder for the bundle (emptied first)
 * @param {string[]} [external] packages left to Node's own resolution
 * @returns {Promise<any>} the entry's module
 */
export async function bundleForNode(entry, outDir, external = []) {
  await build({
    configFile: false,
    logLevel: "silent",
    root: webRoot,
    ssr: { noExternal: true, external },
    build: { ssr: entry, outDir, emptyOutDir: true, minify: false, target: "es2022" },
  });
  return import(pathToFileURL(join(outDir, basename(entry).replace(/\.ts$/, ".js"))).href);
}
