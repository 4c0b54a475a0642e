// Whether git can be run: the host's answer to its first question in this run,
// kept for the rest of the run, true or false alike. Git installed later is seen
// only after a restart.
import { invoke } from "../platform";

let answer: boolean | null = null;

export async function checkGitAvailable(): Promise<boolean> {
  if (answer !== null) return answer;
  // Calls that start before the first answer arrives each ask the host.
  let found: boolean;
  try {
    found = (await invoke<unknown>("marketplace_check_git")) === true;
  } catch {
    found = false;
  }
  answer ??= found;
  return answer;
}

/** Forgets the kept answer, as a new run would (tests). */
export function resetGitCheckForTests(): void {
  answer = null;
}
