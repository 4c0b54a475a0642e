// The measured paths of the stream benchmark (bundled and driven by stream_bench.mjs).
import { createConversation } from "../conversation";
import { QueryEngine } from "../engine";
import { HttpAiProvider } from "../provider";
import type { AiStreamRequest } from "../stream_types";
import { buildStreamRequestBody, makeBackendTransport, type RawStreamClient } from "../transport";

const PATH = "/api/aiproxy/stream";
const request: AiStreamRequest = {
  modelId: "test-small",
  messages: [{ id: "msg_0_0000", role: "user", content: "bench" }],
  systemPromptSections: ["bench"],
};

/** A raw client straight over Node's fetch (no host in between). */
export function directClient(origin: string, accessToken: string): RawStreamClient {
  return {
    async fetchRaw(path, options = {}) {
      return fetch(origin + path, {
        method: options.method ?? "GET",
        headers: { ...options.headers, "Content-Type": "application/json", Authorization: `Bearer ${accessToken}` },
        body: options.body === undefined ? undefined : JSON.stringify(options.body),
        signal: options.signal,
      });
    },
  };
}

/** Reads the reply bytes of one stream request and nothing else; answers the byte count. */
export async function bareRead(client: RawStreamClient): Promise<number> {
  const reply = await client.fetchRaw(PATH, { method: "POST", headers: { Accept: "text/event-stream" }, body: buildStreamRequestBody(request) });
  const reader = reply.body!.getReader();
  let bytes = 0;
  for (;;) {
    const { done, value } = await reader.read();
    if (done) break;
    bytes += value.byteLength;
  }
  return bytes;
}

/** Text chunks yielded by the provider for one request. */
export async function throughProvider(client: RawStreamClient): Promise<number> {
  const provider = new HttpAiProvider({ transport: makeBackendTransport(client) });
  let texts = 0;
  for await (const chunk of provider.stream(request)) if (chunk.kind === "text") texts++;
  return texts;
}

/** text_delta events of one engine turn. */
export async function throughEngine(client: RawStreamClient): Promise<number> {
  const engine = new QueryEngine({
    aiProvider: new HttpAiProvider({ transport: makeBackendTransport(client) }),
    promptComposer: { compose: () => ["bench"] },
  });
  let texts = 0;
  for await (const event of engine.submitMessage({
    userMessage: "bench",
    conversation: createConversation({ id: "conv_bench" }),
    promptContext: { userId: "bench" },
    modelId: "test-small",
  })) {
    if (event.type === "text_delta") texts++;
  }
  return texts;
}

/**
 * The chat service's work per event: one `runChatTurn` over the scripted stream
 * (stored user message, fresh engine assembly, blocks and statistics for every
 * event, stored answer), answering the events it counted. Needs the host (the
 * database) and the single backend client set up by `hostClient`.
 */
export async function chatServicePerEvent(): Promise<number> {
  const { createConversation } = await import("../../chat/conversation_store");
  const { runChatTurn } = await import("../../chat/chat_service");
  const { getStreamState } = await import("../../shell/models/stream_state");
  const id = await createConversation();
  await runChatTurn({
    conversationId: id,
    text: "bench",
    mentions: [],
    attachments: [],
    settings: { model: "test-small", reasoningEffort: "off" },
  });
  const state = getStreamState(id);
  if (state.error) throw new Error(state.error);
  // Every scripted text event is two characters.
  return (state.stats?.chars ?? 0) / 2;
}

/** Connects this process to kelvro-headless and gives the real backend client over the host's HTTP service. */
export async function hostClient(
  headlessUrl: string,
  WebSocketImpl: unknown,
  origin: string,
  tokens: { accessToken: string; refreshToken: string },
): Promise<RawStreamClient> {
  const { connectHeadless } = await import("../../platform/node_transport");
  await connectHeadless(headlessUrl, WebSocketImpl as never);
  const { ApiClient, initApiClient } = await import("../../shell/api/client");
  let access = tokens.accessToken;
  let refresh = tokens.refreshToken;
  const storage = {
    getAccessToken: () => access,
    getRefreshToken: () => refresh,
    setAccessToken: (t: string) => void (access = t),
    setRefreshToken: (t: string) => void (refresh = t),
  };
  // The chat turn reaches the backend through the single client.
  initApiClient({ storage, onForceLogout: () => {} });
  return new ApiClient({ baseUrl: origin, onForceLogout: () => {}, storage });
}
