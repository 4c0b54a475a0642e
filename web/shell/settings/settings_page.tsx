import { useEffect, useSyncExternalStore } from "react";
import { PersonalSettings } from "../personal_settings";
import { About } from "./about";
import { Advanced } from "./advanced";
import { settingsModules } from "./section_modules";
import {
  getSettingsSection,
  SETTINGS_SECTION_ORDER,
  settingsSectionsVersion,
  subscribeSettingsSections,
  type SettingsSectionKey,
} from "./sections";

const BUILT_IN: Partial<Record<SettingsSectionKey, () => React.JSX.Element | null>> = {
  personal: PersonalSettings,
  advanced: Advanced,
  about: About,
};

/** Loads the modules whose sections fill slots of this page; each registers its views when it loads. */
function loadSectionModules(): void {
  for (const load of [() => import("../billing"), ...settingsModules()]) {
    load().catch((err: unknown) => console.error("[settings] 加载设置分区失败:", err));
  }
}

/** The "settings" view: every section that is present, in the fixed order. */
export function SettingsPage() {
  useSyncExternalStore(subscribeSettingsSections, settingsSectionsVersion);
  useEffect(loadSectionModules, []);
  return (
    <div className="h-full overflow-y-auto bg-background text-foreground">
      <div className="mx-auto flex max-w-[48rem] flex-col gap-4 px-6 py-8">
        <div>
          <h1 className="text-xl font-semibold">设置</h1>
          <p className="mt-1 text-sm text-muted-foreground">
            个人 · 算力 · 记忆 · 子 agent · 技能 · MCP · 运行时 · LSP · 文件追踪 · 权限
          </p>
        </div>
        {SETTINGS_SECTION_ORDER.map(({ key }) => {
          const View = getSettingsSection(key) ?? BUILT_IN[key];
          return View ? (
            <div key={key} data-settings-section={key}>
              <View />
            </div>
          ) : null;
        })}
      </div>
    </div>
  );
}
