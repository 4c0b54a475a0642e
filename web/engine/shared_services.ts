// The agent's process-wide services: the registries, repositories and managers
// that outlive one turn. One table, a row per service, each made once: at module
// load (when its owner registers it), on first use, or at the first turn. A row
// whose owner has not registered it has no service, and its getter answers none;
// nothing stands in for a missing service.
//
// Beside the table, the one-time loads that fill some of these services (user
// skills, user agents, MCP servers, runtime status, background tasks): each runs
// at most once per process, started by the first turn that needs it.
import { getModelCatalog as catalogOverBackend, type ModelCatalogClient } from "../shell/models/catalog";
import type { ToolResultStorage } from "./compaction/tool_result_storage";
import type { PermissionModeService } from "./permissions/mode";
import type { PermissionPolicy } from "./permissions/policy";
import type { PermissionService } from "./permission_types";
import type { Tool } from "./tool";

/** What a turn needs of the sidecar manager: its tool adapters, the sidecar started when needed. */
export interface SidecarToolSource {
  /** Never rejects; empty when the sidecar cannot start. */
  getAdapters(): Promise<Tool[]>;
}

/**
 * The service of each row. A row typed `unknown` is not built yet; the issue that
 * builds its service gives it its type and registers it. A service built above
 * the engine adds its row to this interface from its own module (declaration
 * merging), so the engine never imports upwards: `asyncAgentTaskList`
 * (tools/background), `scheduleCron` (tools/schedule), `mcpConfig` and
 * `mcpRegistry` (processes/mcp), `skillRegistry` (tools/skills), `agentRegistry`
 * (tools/agents) and `requestUploadTool` (tools/upload_request).
 */
export interface SharedServiceTypes {
  askUserQuestionTool: Tool;
  toolResultStorage: ToolResultStorage;
  runtimeManager: unknown;
  permissionMode: PermissionModeService;
  memoryRepo: unknown;
  sidecarManager: SidecarToolSource;
  modelCatalog: ModelCatalogClient;
  memoryEmbeddingService: unknown;
  /** The one load of the policy file, shared by every caller. */
  permissionPolicy: Promise<PermissionPolicy>;
  permissionService: PermissionService;
}

export type SharedServiceName = keyof SharedServiceTypes;

/** When a row's service is made. */
export type SharedServiceCreation = "load" | "first_use" | "first_turn";

/** The rows in the order of the table, with when each is made. */
export const SHARED_SERVICE_ROWS: readonly { name: SharedServiceName; created: SharedServiceCreation }[] = [
  { name: "askUserQuestionTool", created: "load" },
  { name: "toolResultStorage", created: "load" },
  { name: "agentRegistry", created: "load" },
  { name: "asyncAgentTaskList", created: "load" },
  { name: "mcpConfig", created: "load" },
  { name: "mcpRegistry", created: "load" },
  { name: "runtimeManager", created: "load" },
  { name: "permissionMode", created: "load" },
  { name: "scheduleCron", created: "load" },
  { name: "skillRegistry", created: "load" },
  { name: "memoryRepo", created: "load" },
  { name: "sidecarManager", created: "first_turn" },
  { name: "modelCatalog", created: "first_use" },
  { name: "requestUploadTool", created: "first_use" },
  { name: "memoryEmbeddingService", created: "first_use" },
  { name: "permissionPolicy", created: "first_use" },
  { name: "permissionService", created: "first_turn" },
];

const creationOf = new Map(SHARED_SERVICE_ROWS.map((r) => [r.name, r.created]));

const factories = new Map<SharedServiceName, () => unknown>();
const made = new Map<SharedServiceName, unknown>();
let firstTurnStarted = false;

/**
 * Installs a row's service. A row made at load is made here and now (its owner
 * registers it when its module loads); the others keep the factory until first
 * use or until the first turn. A row is registered once; a second registration
 * is refused, because its service may already be in use.
 */
export function registerSharedService<K extends SharedServiceName>(name: K, create: () => SharedServiceTypes[K]): void {
  if (factories.has(name)) throw new Error(`shared service ${name} 已注册`);
  factories.set(name, create);
  const created = creationOf.get(name);
  if (created === "load" || (created === "first_turn" && firstTurnStarted)) made.set(name, create());
}

/**
 * The row's service, made now when it is made on first use. None when the row
 * has no registered service, and, for a service made at the first turn, before
 * that turn.
 */
export function sharedService<K extends SharedServiceName>(name: K): SharedServiceTypes[K] | undefined {
  if (made.has(name)) return made.get(name) as SharedServiceTypes[K];
  const create = factories.get(name);
  if (!create || creationOf.get(name) !== "first_use") return undefined;
  const service = create() as SharedServiceTypes[K];
  made.set(name, service);
  return service;
}

/**
 * The row's service, made now if its owner registered it, whenever it is made
 * otherwise: for work outside a turn that needs a service of the first turn
 * ahead of it (the library's extraction needs the sidecar manager). The first
 * turn then finds it made.
 */
export function sharedServiceNow<K extends SharedServiceName>(name: K): SharedServiceTypes[K] | undefined {
  const found = sharedService(name);
  if (found !== undefined || made.has(name)) return found;
  const create = factories.get(name);
  if (!create) return undefined;
  const service = create() as SharedServiceTypes[K];
  made.set(name, service);
  return service;
}

/** Makes the services of the first turn (the engine assembly calls this every turn; only the first one makes anything). */
export function startFirstTurnServices(): void {
  if (firstTurnStarted) return;
  firstTurnStarted = true;
  for (const row of SHARED_SERVICE_ROWS) {
    const create = factories.get(row.name);
    if (row.created === "first_turn" && create && !made.has(row.name)) made.set(row.name, create());
  }
}

// The model catalog over the backend client, made on first use.
registerSharedService("modelCatalog", catalogOverBackend);

/** The model catalog, made on first use. */
export function getModelCatalog(): ModelCatalogClient {
  return sharedService("modelCatalog")!;
}

// ---------------------------------------------------------------------------
// One-time loads

/** The loads in the order a turn awaits them. */
export const ONE_TIME_LOADS = ["userSkills", "userAgents", "mcpServers", "runtimeStatus", "backgroundTasks"] as const;

export type OneTimeLoadName = (typeof ONE_TIME_LOADS)[number];

export interface OneTimeLoad {
  run(): Promise<void>;
  /** The warning logged, with the error, when the load fails (for example "[chat] skill 加载失败,跳过:"). */
  failureLog: string;
}

const loads = new Map<OneTimeLoadName, OneTimeLoad>();
const loadStarted = new Set<OneTimeLoadName>();

/** Installs a load; the issue that builds the service it fills registers it when its module loads. */
export function registerOneTimeLoad(name: OneTimeLoadName, load: OneTimeLoad): void {
  loads.set(name, load);
}

/**
 * Runs one load unless it was started before in this process. The flag is set
 * when the load starts, so a caller that comes while it runs does not wait for
 * it; a failure is logged once and the load is never tried again.
 */
export async function runOneTimeLoad(name: OneTimeLoadName): Promise<void> {
  const load = loads.get(name);
  if (!load || loadStarted.has(name)) return;
  loadStarted.add(name);
  try {
    await load.run();
  } catch (err) {
    console.warn(load.failureLog, err);
  }
}

/** Waits for the registered loads in their order (step 6 of every assembly). */
export async function runOneTimeLoads(): Promise<void> {
  for (const name of ONE_TIME_LOADS) await runOneTimeLoad(name);
}

/** Forgets every service, factory and load, as a fresh process would (tests). */
export function resetSharedServicesForTests(): void {
  factories.clear();
  made.clear();
  loads.clear();
  loadStarted.clear();
  firstTurnStarted = false;
  registerSharedService("modelCatalog", catalogOverBackend);
}
