import { RefreshCw, Wrench } from "lucide-react";
import { useState, useSyncExternalStore } from "react";
import { Button } from "../kit/dialog";
import { SettingsCard, SettingsRow } from "../kit/settings_primitives";
import { toast } from "../kit/toast";
import { getUpdateControls, type UpdateChannel } from "./update_controls";

const CHANNELS: UpdateChannel[] = ["stable", "canary"];

export function Advanced() {
  const controls = getUpdateControls();
  const channel = useSyncExternalStore(controls.subscribe, controls.getChannel);
  const state = useSyncExternalStore(controls.subscribe, controls.getState);
  const [checking, setChecking] = useState(false);

  const choose = async (next: UpdateChannel) => {
    await controls.setChannel(next);
    toast.info("更新通道已切到「" + next + "」,下次检查生效");
  };

  const check = async () => {
    if (checking) return;
    setChecking(true);
    try {
      await controls.checkNow();
    } catch {
      // The update module records the failure in its state.
    } finally {
      setChecking(false);
    }
    toast.info("已发起检查;有新版本会在右上角弹窗");
  };

  return (
    <SettingsCard
      icon={<Wrench className="h-4 w-4" aria-hidden="true" />}
      title="高级"
      subtitle="开发者 / 私有部署用户的配置。普通使用无需碰。"
    >
      <SettingsRow label="更新通道" hint="stable = 稳定版(默认推荐)。canary = 灰度尝鲜版,新功能先到这里,可能有 bug。">
        <div className="inline-flex overflow-hidden rounded-md border border-border" role="group">
          {CHANNELS.map((c) => (
            <button
              key={c}
              type="button"
              aria-pressed={channel === c}
              onClick={() => void choose(c)}
              className={`px-3 py-1 text-xs ${
                channel === c
                  ? "bg-primary text-primary-foreground"
                  : "bg-transparent text-muted-foreground hover:bg-accent hover:text-accent-foreground"
              }`}
            >
              {c}
            </button>
          ))}
        </div>
      </SettingsRow>
      <SettingsRow label="检查更新" hint="立即向服务端查一次。后台 4 小时一次自动查。">
        <div className="flex flex-col items-end gap-1">
          <Button onClick={() => void check()} disabled={checking}>
            <RefreshCw className={`h-3.5 w-3.5 ${checking ? "animate-spin" : ""}`} aria-hidden="true" />
            {checking ? "检查中…" : "立即检查"}
          </Button>
          {state.status === "check_failed" && (
            <span className="text-xs text-destructive">{"上次检查失败: " + state.error}</span>
          )}
        </div>
      </SettingsRow>
    </SettingsCard>
  );
}
