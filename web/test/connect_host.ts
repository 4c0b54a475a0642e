// Runs before each integration test file: points the platform's `invoke` at the
// headless host the global setup started (over the `ws` package).
import { WebSocket } from "ws";
import { connectHeadless } from "../platform/node_transport";
import type { SocketConstructor } from "../platform/transport";
import { integrationHosts } from "./hosts";

const hosts = integrationHosts();
if (hosts) await connectHeadless(hosts.headlessUrl, WebSocket as unknown as SocketConstructor);
