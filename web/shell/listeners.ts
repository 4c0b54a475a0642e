// The subscriber list behind each store of the front end: `subscribe` answers the
// function that removes the listener again; `notify` calls every listener, a
// listener added or removed meanwhile not disturbing the round.

export interface Listeners {
  subscribe: (listener: () => void) => () => void;
  notify: () => void;
}

export function createListeners(): Listeners {
  const set = new Set<() => void>();
  return {
    subscribe(listener) {
      set.add(listener);
      return () => {
        set.delete(listener);
      };
    },
    notify() {
      for (const listener of [...set]) listener();
    },
  };
}
