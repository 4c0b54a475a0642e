// What the frame shows of the modules above it. The conversation store, sidebar list and chat
// page (chat) and the runtime gate (provisioning) register themselves here when the application
// entry loads them; the frame reads the slots and never imports those modules. An empty slot
// leaves its part of the frame empty: no conversations, no sidebar list, no chat page, no
// runtime gate.
import type { ComponentType } from "react";
import type { PaletteConversation } from "./palette_items";

export interface FrameConversationState {
  conversations: readonly PaletteConversation[];
  activeId: string | null;
}

export interface FrameConversations {
  getState: () => FrameConversationState;
  subscribe: (listener: () => void) => () => void;
  select: (id: string) => void;
  startNew: () => void;
  load: () => Promise<void>;
}

export interface FrameRuntimeGate {
  /** Whether a usable runtime is in place. */
  isPresent: () => Promise<boolean>;
  /** Forgets what was found, so the next question looks again. */
  reset: () => void;
  DownloadPage: ComponentType<{ onDone: () => void }>;
}

const NO_CONVERSATIONS: FrameConversationState = Object.freeze({ conversations: [], activeId: null });

const EMPTY_CONVERSATIONS: FrameConversations = {
  getState: () => NO_CONVERSATIONS,
  subscribe: () => () => undefined,
  select: () => undefined,
  startNew: () => undefined,
  load: () => Promise.resolve(),
};

let conversations: FrameConversations = EMPTY_CONVERSATIONS;
let sidebarList: ComponentType | null = null;
let runtimeGate: FrameRuntimeGate | null = null;
let chatView: (() => Promise<ComponentType>) | null = null;
let markdownView: (() => Promise<ComponentType<{ source: string }>>) | null = null;

export function registerFrameConversations(source: FrameConversations, list: ComponentType): void {
  conversations = source;
  sidebarList = list;
}

export function registerFrameRuntimeGate(gate: FrameRuntimeGate): void {
  runtimeGate = gate;
}

/** The chat view's page, loaded on first show. */
export function registerFrameChatView(load: () => Promise<ComponentType>): void {
  chatView = load;
}

/** The Markdown renderer (release notes in the frame's dialogs), loaded on first use. */
export function registerFrameMarkdown(load: () => Promise<ComponentType<{ source: string }>>): void {
  markdownView = load;
}

export function frameMarkdown(): (() => Promise<ComponentType<{ source: string }>>) | null {
  return markdownView;
}

export function frameChatView(): (() => Promise<ComponentType>) | null {
  return chatView;
}

export function frameConversations(): FrameConversations {
  return conversations;
}

export function frameSidebarList(): ComponentType | null {
  return sidebarList;
}

export function frameRuntimeGate(): FrameRuntimeGate | null {
  return runtimeGate;
}

let overlays: readonly (() => Promise<ComponentType>)[] = [];

/** A view kept mounted beside the main layout (a dialog waiting for requests), loaded after the layout. */
export function registerFrameOverlay(load: () => Promise<ComponentType>): void {
  overlays = [...overlays, load];
}

export function frameOverlays(): readonly (() => Promise<ComponentType>)[] {
  return overlays;
}

/** Views of the main area that modules above the shell fill, each loaded on first show. */
export type FrameSlotView = "admin" | "library" | "plugins";

const slotViews = new Map<FrameSlotView, () => Promise<ComponentType>>();

export function registerFrameView(view: FrameSlotView, load: () => Promise<ComponentType>): void {
  slotViews.set(view, load);
}

export function frameView(view: FrameSlotView): (() => Promise<ComponentType>) | null {
  return slotViews.get(view) ?? null;
}
