// What the "高级" section and the title bar read of the self-update module: its channel, its
// state and the check-now action. Tests put their own controls in with `setUpdateControls`.
import {
  checkForUpdateNow,
  getUpdateChannel,
  getUpdateState,
  setUpdateChannel,
  subscribeUpdateChannel,
  subscribeUpdateState,
  type UpdateChannel,
  type UpdateState,
} from "../update/update_state";

export type { UpdateChannel, UpdateState };

export interface UpdateControls {
  getChannel: () => UpdateChannel;
  setChannel: (channel: UpdateChannel) => void | Promise<void>;
  /** Runs one immediate check; settles when it has finished. */
  checkNow: () => Promise<void>;
  getState: () => UpdateState;
  subscribe: (listener: () => void) => () => void;
}

const moduleControls: UpdateControls = {
  getChannel: getUpdateChannel,
  setChannel: setUpdateChannel,
  checkNow: checkForUpdateNow,
  getState: getUpdateState,
  subscribe: (listener) => {
    const offState = subscribeUpdateState(listener);
    const offChannel = subscribeUpdateChannel(listener);
    return () => {
      offState();
      offChannel();
    };
  },
};

let controls: UpdateControls = moduleControls;

/** `null` puts the self-update module's own controls back. */
export function setUpdateControls(next: UpdateControls | null): void {
  controls = next ?? moduleControls;
}

export function getUpdateControls(): UpdateControls {
  return controls;
}
