import { useSyncExternalStore } from "react";
import { getOutputStyleRegistry, type OutputStyleSnapshot } from "../../engine/prompt/output_styles";

/** The output-style registry's snapshot; the view renders again at every change. */
export function useOutputStyles(): OutputStyleSnapshot {
  const registry = getOutputStyleRegistry();
  return useSyncExternalStore(registry.subscribe, registry.getSnapshot);
}
