// The preparation of a chat turn: the steps that do not wait for one another
// start at the send, each is awaited where its result is first needed, and every
// await heeds the turn's stop (a started step that a stop leaves behind goes on
// unheeded). Out of them come the user's images, the prompt context, the system
// sections and the message the model is sent.
import { assembleEngine, turnUserId, type EngineAssembly } from "../engine/assembly";
import { WorkdirLocator } from "../engine/workdir";
import type { CitationStore } from "../engine/citations";
import type { Attachment, ContentBlock, ImageBlock } from "../engine/messages";
import type { PromptContext } from "../engine/prompt_types";
import { getModelCatalog, startFirstTurnServices } from "../engine/shared_services";
import type { ChatTurnHooks } from "../engine/turn_hooks";
import { fs } from "../platform";
import type { ChatSettings } from "../shell/models/chat_settings";
import type { UserImage } from "./blocks";
import { loadCitationStore } from "./citation_persistence";
import { buildMentionBlock, mentionsToPlainText, type MentionRef } from "./mentions";
import { getPlatformInfo, modelCutoffOf, type PlatformInfo } from "./platform_info";
import { storedImageBlocks, type MessageRow } from "./turn_rows";

const IMAGE_EXTENSIONS = new Set(["png", "jpg", "jpeg", "webp", "gif"]);

export function isImageAttachment(attachment: Attachment): boolean {
  return IMAGE_EXTENSIONS.has(attachment.ext);
}

export function imageMediaType(ext: string): string {
  if (ext === "jpg" || ext === "jpeg") return "image/jpeg";
  if (ext === "png") return "image/png";
  if (ext === "gif") return "image/gif";
  return "image/webp";
}

export function stopError(): DOMException {
  return new DOMException("用户已中断", "AbortError");
}

/** Awaits that end in an abort error as soon as the turn is stopped. */
export class TurnStop {
  constructor(readonly signal: AbortSignal) {}

  /** `work`, or an abort error as soon as the signal is aborted (the work itself goes on unheeded). */
  step<T>(work: Promise<T>): Promise<T> {
    const signal = this.signal;
    if (signal.aborted) {
      work.catch(() => undefined);
      return Promise.reject(stopError());
    }
    return new Promise<T>((resolve, reject) => {
      const onAbort = () => reject(stopError());
      signal.addEventListener("abort", onAbort, { once: true });
      work.then(
        (value) => {
          signal.removeEventListener("abort", onAbort);
          resolve(value);
        },
        (err: unknown) => {
          signal.removeEventListener("abort", onAbort);
          reject(err);
        },
      );
    });
  }

  throwIfStopped(): void {
    if (this.signal.aborted) throw stopError();
  }
}

/** A step started ahead of where it is awaited: a failure it ends in is the awaiter's, never unhandled. */
function started$<T>(work: Promise<T>): Promise<T> {
  work.catch(() => undefined);
  return work;
}

async function supportsVision(model: string): Promise<boolean> {
  try {
    const models = await getModelCatalog().list();
    return models.find((m) => m.id === model)?.supportsVision === true;
  } catch {
    return false;
  }
}

/** What a turn sends besides the conversation's history. */
export interface TurnInput {
  conversationId: string;
  /** As typed (mention tokens included), already trimmed. */
  text: string;
  mentions: readonly MentionRef[];
  attachments: readonly Attachment[];
  settings: ChatSettings;
  retryOf?: MessageRow;
}

/** The steps started at the send. */
export interface StartedSteps {
  vision: Promise<boolean>;
  citationStore: Promise<CitationStore>;
  /** The engine around the shared services (the sidecar manager is one of those made at the first turn). */
  assembly: Promise<EngineAssembly>;
  /** The conversation's working folder, made when missing. */
  workdir: Promise<string>;
  platform: Promise<PlatformInfo>;
  /** The mention block: a failure is logged and the text goes without it. */
  mentionBlock: Promise<string> | null;
}

export function startIndependentSteps(input: TurnInput, hooks: Readonly<ChatTurnHooks>, stop: TurnStop): StartedSteps {
  startFirstTurnServices();
  const sidecarTools = hooks.getSidecarTools ? stop.step(hooks.getSidecarTools().catch(() => [])) : Promise.resolve([]);
  return {
    vision: started$(supportsVision(input.settings.model)),
    citationStore: started$(loadCitationStore(input.conversationId)),
    assembly: started$(assembleEngine(input.settings, started$(sidecarTools), input.conversationId, input.text)),
    workdir: started$(new WorkdirLocator(turnUserId()).ensureWorkdir(input.conversationId)),
    platform: started$(getPlatformInfo()),
    mentionBlock:
      input.mentions.length > 0 && hooks.createLibraryRepository
        ? started$(buildMentionBlock(input.mentions, hooks.createLibraryRepository()))
        : null,
  };
}

/** The images a turn sends, as shown and as the model's blocks. */
export interface TurnImages {
  images: UserImage[];
  imageBlocks: ImageBlock[];
}

async function readImage(attachment: Attachment): Promise<UserImage | null> {
  try {
    const bytes = await fs.readFile(attachment.absPath);
    return { mediaType: imageMediaType(attachment.ext), data: fs.bytesToBase64(bytes), name: attachment.name };
  } catch (err) {
    console.warn(`[chat] 读图片失败:${attachment.absPath}`, err);
    return null;
  }
}

function turnImages(images: UserImage[]): TurnImages {
  return { images, imageBlocks: images.map((i) => ({ type: "image", source: { type: "base64", media_type: i.mediaType, data: i.data } })) };
}

/**
 * The attached images read (one that cannot be read is left out); a message run again keeps the
 * images it was stored with. Answered at once when no file is to be read, so the send can show
 * the message in its own task.
 */
export function readTurnImages(input: TurnInput): TurnImages | Promise<TurnImages> {
  if (input.retryOf) {
    const imageBlocks = storedImageBlocks(input.retryOf);
    return { imageBlocks, images: imageBlocks.map((b) => ({ mediaType: b.source.media_type, data: b.source.data })) };
  }
  const attached = input.attachments.filter(isImageAttachment);
  if (attached.length === 0) return turnImages([]);
  return Promise.all(attached.map(readImage)).then((read) => turnImages(read.filter((i): i is UserImage => i !== null)));
}

/** The last path component of a folder, trailing slashes and backslashes ignored. */
function folderName(folder: string): string {
  const trimmed = folder.replace(/[\\/]+$/, "");
  return trimmed.slice(Math.max(trimmed.lastIndexOf("/"), trimmed.lastIndexOf("\\")) + 1);
}

interface WorkdirContext {
  projectMd: PromptContext["projectMdContent"] | null | undefined;
  activeTasks: PromptContext["activeTasks"];
}

/**
 * What the working folder adds to the prompt, read at once: the file-history
 * snapshot keyed by the user message is taken, the project instructions and the
 * active tasks are read. Only a stop fails it; each failure else is logged and skipped.
 */
async function readWorkdirContext(
  hooks: Readonly<ChatTurnHooks>,
  stop: TurnStop,
  taskRepo: EngineAssembly["taskRepo"],
  args: { conversationId: string; workdir: string; messageId: string },
): Promise<WorkdirContext> {
  const snapshot$ = hooks.takeFileHistorySnapshot
    ? started$(hooks.takeFileHistorySnapshot(args).catch((err: unknown) => console.warn("[chat] file-history makeSnapshot 失败,跳过:", err)))
    : null;
  const projectMd$ = hooks.loadProjectInstructions
    ? started$(
        hooks.loadProjectInstructions(args.workdir).catch((err: unknown) => void console.warn("[chat] KELVRO.md 加载失败,跳过:", err)),
      )
    : null;
  const activeTasks$ = taskRepo ? started$(taskRepo.listTasks(args.conversationId)) : null;
  if (snapshot$) await stop.step(snapshot$);
  const projectMd = projectMd$ ? await stop.step(projectMd$) : undefined;
  let activeTasks: PromptContext["activeTasks"];
  if (activeTasks$) {
    try {
      const tasks = await stop.step(activeTasks$);
      const active = tasks.filter((t) => t.status === "pending" || t.status === "in_progress").slice(0, 10);
      if (active.length > 0) activeTasks = active.map(({ id, subject, status }) => ({ id, subject, status }));
    } catch (err) {
      if (stop.signal.aborted) throw err;
      console.warn("[chat] 加载活跃任务失败:", err);
    }
  }
  return { projectMd, activeTasks };
}

/** The prompt context of the turn in the given working folder. */
export async function turnPromptContext(
  input: TurnInput,
  hooks: Readonly<ChatTurnHooks>,
  stop: TurnStop,
  steps: StartedSteps,
  args: { workdir: string; messageId: string; taskRepo: EngineAssembly["taskRepo"] },
): Promise<PromptContext> {
  const { workdir, messageId, taskRepo } = args;
  const { projectMd, activeTasks } = await readWorkdirContext(hooks, stop, taskRepo, {
    conversationId: input.conversationId,
    workdir,
    messageId,
  });
  const currentSpace = hooks.currentSpace?.() ?? undefined;
  const platform = await stop.step(steps.platform);
  const context: PromptContext = {
    userId: turnUserId(),
    currentUserMessage: input.text,
    platform: platform.platform,
    shell: platform.shell,
    appVersion: platform.appVersion,
    workdirPath: workdir,
    modelId: input.settings.model,
    modelCutoff: modelCutoffOf(input.settings.model),
    devDirectory: { name: folderName(workdir), path: workdir },
  };
  if (projectMd) context.projectMdContent = projectMd;
  if (currentSpace) context.currentSpace = currentSpace;
  if (activeTasks) context.activeTasks = activeTasks;
  return context;
}

/**
 * The message the model is sent: the typed text with mentions as plain names,
 * after the mention block and the attachment block; with the images when the
 * model sees them.
 */
export async function modelMessage(
  input: TurnInput,
  hooks: Readonly<ChatTurnHooks>,
  stop: TurnStop,
  steps: StartedSteps,
  imageBlocks: readonly ImageBlock[],
): Promise<string | ContentBlock[]> {
  let modelText = mentionsToPlainText(input.text);
  if (steps.mentionBlock) {
    try {
      modelText = (await stop.step(steps.mentionBlock)) + modelText;
    } catch (err) {
      if (stop.signal.aborted) throw err;
      console.warn("[chat] mention attachment prepend 失败,跳过:", err);
    }
  }
  const vision = await stop.step(steps.vision);
  if (input.attachments.length > 0 && hooks.buildAttachmentBlock) {
    const images = input.attachments.filter(isImageAttachment);
    const files = input.attachments.filter((a) => !isImageAttachment(a));
    modelText = hooks.buildAttachmentBlock([...images, ...files], vision) + modelText;
  }
  return vision && imageBlocks.length > 0 ? [{ type: "text", text: modelText }, ...imageBlocks] : modelText;
}
