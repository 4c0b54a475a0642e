// The measured path of the download benchmark (bundled and driven by
// download_bench.mjs): `download_to_outputs` as a turn runs it. The platform is
// loaded only after the connection to the host is made.
import type { SocketConstructor } from "../../../platform/transport";

export { PageFixture } from "../../../test/page_fixture";

export async function connect(pageUrl: string, WebSocketImpl: SocketConstructor): Promise<void> {
  const { connectHeadless } = await import("../../../platform/node_transport");
  await connectHeadless(pageUrl, WebSocketImpl);
}

/** Downloads the URL into the folder and answers the tool's result text. */
export async function download(folder: string, url: string): Promise<string> {
  const { WorkdirLocator } = await import("../../../engine/workdir");
  const { toolContext } = await import("../../../engine/tests/helpers");
  const { createDownloadToOutputsTool } = await import("../download_to_outputs");
  const { workdirFiles } = await import("../../../engine/workdir_files");
  class Fixed extends WorkdirLocator {
    override ensureWorkdir(): Promise<string> {
      return Promise.resolve(folder);
    }
  }
  let items = 0;
  const store = { insertItem: () => Promise.resolve({ id: `item_${++items}` }) };
  const tool = createDownloadToOutputsTool({ store });
  const ctx = toolContext({ conversationId: "bench", files: workdirFiles(new Fixed("bench"), "bench") });
  let text = "";
  for await (const event of tool.call({ url }, ctx)) if (event.type === "final") text = event.content;
  return text;
}

/** Reads the URL's body through the host's HTTP service and drops it; answers the byte count. */
export async function readOnly(url: string): Promise<number> {
  const { http } = await import("../../../platform");
  const reply = await http.fetch(url);
  const reader = reply.body!.getReader();
  let bytes = 0;
  for (;;) {
    const { value, done } = await reader.read();
    if (done) return bytes;
    bytes += value.length;
  }
}

/** Writes `bytes` bytes to the file with the streamed file write, 1 MiB a call, each awaited. */
export async function writeOnly(file: string, bytes: number): Promise<void> {
  const { fs } = await import("../../../platform");
  const writer = await fs.create(file);
  const chunk = new Uint8Array(1024 * 1024).fill(120);
  for (let at = 0; at < bytes; at += chunk.length) await writer.write(chunk);
  await writer.close();
}
