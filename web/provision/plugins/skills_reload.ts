// Whoever takes in the plugins' skills and output styles registers here how to read them
// again; the plugin pages ask for it after the user's plugins changed. With nothing
// registered nothing holds plugin skills, so there is nothing to read again.

let reload: (() => Promise<void>) | null = null;

/** How the plugins' skills and output styles are read again; a later registration replaces the earlier one. */
export function registerPluginSkillsReload(run: () => Promise<void>): void {
  reload = run;
}

/** Reads the plugins' skills and output styles again; rejects as the registered reload does, resolves at once without one. */
export function reloadPluginSkillsNow(): Promise<void> {
  return reload ? reload() : Promise.resolve();
}
