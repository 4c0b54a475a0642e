// The "记忆" section over the process's memory store.
import { MemorySettings } from "../../memory/memory_settings";
import { getMemoryRepo } from "../assembly/memory_services";

export function MemorySection() {
  return <MemorySettings store={getMemoryRepo()} />;
}
