// The 插件 view: the installed plugins, the browse list of every trusted marketplace and the
// list of marketplace sources, under one card with a three-way tab switch.
import { Plug } from "lucide-react";
import { useState } from "react";
import { SettingsCard } from "../../shell/kit";
import { BrowseTab } from "./browse_tab";
import { InstalledTab } from "./installed_tab";
import { SourcesTab } from "./sources_tab";

type Tab = "installed" | "browse" | "sources";

const TABS: { id: Tab; label: string }[] = [
  { id: "installed", label: "已装" },
  { id: "browse", label: "浏览" },
  { id: "sources", label: "源" },
];

export function PluginSettings() {
  const [tab, setTab] = useState<Tab>("installed");
  return (
    <div className="h-full overflow-y-auto" data-testid="plugin-settings">
      <div className="flex flex-col gap-4 mx-auto max-w-3xl px-6 py-6">
        <header>
          <h1 className="text-lg font-semibold">插件</h1>
          <p className="text-xs text-muted-foreground">本地插件 + 官方 marketplace。支持 LSP / MCP / skills 扩展。</p>
        </header>
        <SettingsCard
          icon={<Plug className="h-4 w-4" aria-hidden="true" />}
          title="Plugin"
          subtitle="本地 plugin 跟官方 marketplace。支持 LSP / MCP / skills 扩展。"
          trailing={
            <div className="flex rounded-md border border-border p-0.5" role="tablist">
              {TABS.map((t) => (
                <button
                  key={t.id}
                  type="button"
                  role="tab"
                  aria-selected={tab === t.id}
                  onClick={() => setTab(t.id)}
                  className={`rounded px-3 py-1 text-xs ${tab === t.id ? "bg-primary text-primary-foreground" : "text-muted-foreground hover:bg-accent"}`}
                >
                  {t.label}
                </button>
              ))}
            </div>
          }
        >
          {tab === "installed" && <InstalledTab />}
          {tab === "browse" && <BrowseTab />}
          {tab === "sources" && <SourcesTab />}
        </SettingsCard>
      </div>
    </div>
  );
}
