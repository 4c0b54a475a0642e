// The modules of the layers above whose sections fill slots of the settings page: each
// registers how it loads, the page loads them when it first shows, and each puts its
// sections into their slots as it loads. Apart from the sections' own table, so that
// registering at start-up brings nothing of the page into the first script.

const modules: (() => Promise<unknown>)[] = [];

/** A module to load with the settings page; without any, the slots it would fill stay empty. */
export function registerSettingsModule(load: () => Promise<unknown>): void {
  modules.push(load);
}

export function settingsModules(): readonly (() => Promise<unknown>)[] {
  return modules;
}
