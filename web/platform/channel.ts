// Channels carry messages from the host to the page for one call (or for as
// long as the caller keeps them open). A channel is passed to a command as an
// argument value; on the wire it is {"__channel__": id}.

type Handler<T> = (message: T) => void;

interface Deliverable {
  deliver(message: unknown): void;
}

const openChannels = new Map<number, Deliverable>();
let lastChannelId = 0;

export class Channel<T = unknown> implements Deliverable {
  /** Unique among all channels of this page, never reused. */
  readonly id: number;
  #handler: Handler<T> | undefined;
  // Messages that arrived before a handler was set, in arrival order.
  #backlog: T[] = [];

  constructor(onmessage?: Handler<T>) {
    lastChannelId += 1;
    this.id = lastChannelId;
    openChannels.set(this.id, this);
    if (onmessage) this.onmessage = onmessage;
  }

  get onmessage(): Handler<T> | undefined {
    return this.#handler;
  }

  /** Setting a handler first hands it every message that is already waiting. */
  set onmessage(handler: Handler<T> | undefined) {
    this.#handler = handler;
    if (!handler) return;
    while (this.#backlog.length > 0 && this.#handler === handler) {
      this.#call(handler, this.#backlog.shift() as T);
    }
  }

  get closed(): boolean {
    return !openChannels.has(this.id);
  }

  /** Stops delivery: later messages for this channel are dropped. */
  close(): void {
    openChannels.delete(this.id);
    this.#backlog = [];
  }

  deliver(message: unknown): void {
    const handler = this.#handler;
    if (handler) this.#call(handler, message as T);
    else this.#backlog.push(message as T);
  }

  #call(handler: Handler<T>, message: T): void {
    try {
      handler(message);
    } catch (err) {
      // One failing handler must not stop the messages behind it.
      console.error(`[ipc] channel ${this.id} handler failed:`, err);
    }
  }

  toJSON(): { __channel__: number } {
    return { __channel__: this.id };
  }
}

/** Hands a message to its channel; a message for an unknown or closed channel is dropped. */
export function deliverChannelMessage(channelId: number, message: unknown): boolean {
  const channel = openChannels.get(channelId);
  if (!channel) return false;
  channel.deliver(message);
  return true;
}
