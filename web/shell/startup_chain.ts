// The chain of background jobs that the front end starts once, right after the theme. The
// modules that own the jobs register their links when the application entry loads them; the
// shell knows only the order. Links run one after the other, each once the one before has
// finished; a failed link ends the chain there, except for the links that must run anyway.

export interface StartupLink {
  /** Position in the chain; lower runs first, equal ones in the order registered. */
  order: number;
  name: string;
  run: () => Promise<void> | void;
  /** Runs even after an earlier link failed (a protection that no broken plugin may keep off). */
  always?: boolean;
}

/** Where the links sit: the library's pick-up, then the plugin start-up (the rescan, the skills, the checks). */
export const StartupOrder = Object.freeze({
  /** The library items the last run left unfinished (waits for the sign-in by itself, not awaited). */
  libraryResume: 50,
  pluginRescan: 100,
  pluginSkills: 200,
  pluginUpdateCheck: 300,
  blocklistPoller: 400,
});

const links: StartupLink[] = [];

export function registerStartupLink(link: StartupLink): void {
  links.push(link);
}

/**
 * Runs the registered links in order; after a failure only the `always` links
 * still run. Rejects with the error of the first link that failed.
 */
export async function runStartupChain(chain: readonly StartupLink[] = links): Promise<void> {
  const ordered = chain.map((link, index) => ({ link, index })).sort((a, b) => a.link.order - b.link.order || a.index - b.index);
  let failure: { err: unknown } | null = null;
  for (const { link } of ordered) {
    if (failure && !link.always) continue;
    try {
      await link.run();
    } catch (err) {
      if (failure) {
        console.error(`[shell] 启动任务 ${link.name} 失败:`, err);
        continue;
      }
      console.error(`[shell] 启动任务 ${link.name} 失败,后续任务不再运行:`, err);
      failure = { err };
    }
  }
  if (failure) throw failure.err;
}

/** Forgets every registered link (tests). */
export function clearStartupLinksForTests(): void {
  links.length = 0;
}
