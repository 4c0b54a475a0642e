// The "运行时" section: the runtime's uv, the Python sidecar and a Python installed on the system.
import { SystemPythonSettings, UvCard } from "../../provision/uv_settings";
import { SidecarSettings } from "../../sidecar/sidecar_settings";

export function RuntimeSection() {
  return (
    <div className="flex flex-col gap-4">
      <UvCard />
      <SidecarSettings />
      <SystemPythonSettings />
    </div>
  );
}
