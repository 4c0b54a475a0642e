// Events from the host to the page: the window's own (resized, moved, focus, files dragged
// onto it) and whatever the page emits itself. Each listener gets a channel of its own.
import { Channel } from "./channel";
import { callService } from "./service";

const SERVICE = "event";

/** Names of the window events the host sends. */
export const WindowEvents = {
  resize: "kelvro://resize",
  move: "kelvro://move",
  focus: "kelvro://focus",
  blur: "kelvro://blur",
  windowState: "kelvro://window-state",
  dragDrop: "kelvro://drag-drop",
} as const;

export interface HostEvent<T> {
  /** The event's name. */
  event: string;
  /** The listener's id (the one `listen` answered). */
  id: number;
  payload: T;
}

export type EventCallback<T> = (event: HostEvent<T>) => void;
/** Stops a listener; calling it again does nothing. */
export type UnlistenFn = () => Promise<void>;

/** Listens to one event until the returned function is called. */
export async function listen<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  const channel = new Channel<HostEvent<T>>(handler);
  let id: number;
  try {
    id = await callService<number>(SERVICE, "listen", { event, handler: channel });
  } catch (err) {
    channel.close();
    throw err;
  }
  let done = false;
  return async () => {
    if (done) return;
    done = true;
    channel.close();
    await callService<void>(SERVICE, "unlisten", { event, eventId: id });
  };
}

/** Listens to the next occurrence of an event only. */
export async function once<T>(event: string, handler: EventCallback<T>): Promise<UnlistenFn> {
  let unlisten: UnlistenFn | null = null;
  let fired = false;
  unlisten = await listen<T>(event, (e) => {
    if (fired) return;
    fired = true;
    handler(e);
    void unlisten?.();
  });
  return unlisten;
}

/** Sends an event to every listener of its name. */
export function emit(event: string, payload?: unknown): Promise<void> {
  return callService<void>(SERVICE, "emit", { event, payload: payload ?? null });
}

/** Sends an event to the listeners of one window ("main"). */
export function emitTo(target: string, event: string, payload?: unknown): Promise<void> {
  return callService<void>(SERVICE, "emit_to", { target, event, payload: payload ?? null });
}
