// What the "高级" section needs from the self-update module; the update module
// installs its own controls with `setUpdateControls` when it starts.

export type UpdateChannel = "stable" | "canary";

export interface UpdateStateView {
  kind: string;
  error?: string;
  /** The backend insists on the update. */
  force?: boolean;
}

export interface UpdateControls {
  getChannel: () => UpdateChannel;
  setChannel: (channel: UpdateChannel) => void | Promise<void>;
  /** Runs one immediate check; settles when it has finished. */
  checkNow: () => Promise<void>;
  getState: () => UpdateStateView;
  subscribe: (listener: () => void) => () => void;
}

function memoryControls(): UpdateControls {
  let channel: UpdateChannel = "stable";
  const listeners = new Set<() => void>();
  const state: UpdateStateView = { kind: "idle" };
  return {
    getChannel: () => channel,
    setChannel: (c) => {
      channel = c;
      for (const l of [...listeners]) l();
    },
    checkNow: () => Promise.resolve(),
    getState: () => state,
    subscribe: (l) => {
      listeners.add(l);
      return () => {
        listeners.delete(l);
      };
    },
  };
}

let controls: UpdateControls = memoryControls();

export function setUpdateControls(next: UpdateControls): void {
  controls = next;
}

export function getUpdateControls(): UpdateControls {
  return controls;
}
