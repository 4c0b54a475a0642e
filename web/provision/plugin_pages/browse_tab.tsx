// The browse tab: the merged list of every trusted marketplace, with search, category
// filter and the failed sources; a row opens the installer.
import { Search } from "lucide-react";
import { useCallback, useEffect, useRef, useState } from "react";
import { Badge } from "../../shell/kit";
import { clearMarketplaceCache, fetchAllMarketplaces, type MarketplacePluginItem, type SourceSummary } from "../marketplace/merged";
import { getMarketplaceSources, OFFICIAL_SOURCE_ID, type MarketplaceSource } from "../marketplace/sources";
import { getBlocklistPoller } from "../plugins/blocklist";
import { PluginDetailDialog } from "./plugin_detail_dialog";
import { useRegistryRecords } from "./use_stores";

type Category = "lsp" | "mcp" | "skill" | "mixed";

const CATEGORIES: { label: string; value: Category | null }[] = [
  { label: "全部", value: null },
  { label: "LSP", value: "lsp" },
  { label: "MCP", value: "mcp" },
  { label: "Skill", value: "skill" },
  { label: "混合", value: "mixed" },
];

/** What the user changes of the source list: membership and trust, not fetch outcomes. */
function listShape(sources: MarketplaceSource[]): string {
  return JSON.stringify(sources.map((s) => [s.id, s.trusted]));
}

export function filterItems(items: MarketplacePluginItem[], category: Category | null, search: string): MarketplacePluginItem[] {
  const needle = search.trim().toLowerCase();
  return items.filter((item) => {
    if (category !== null && item.category !== category) return false;
    if (needle === "") return true;
    return item.name.toLowerCase().includes(needle) || (item.description ?? "").toLowerCase().includes(needle);
  });
}

/**
 * Each item with a key of its own for its row: a marketplace may list the same name and
 * version more than once, and every entry stays in the list.
 */
export function withRowKeys(items: MarketplacePluginItem[]): { item: MarketplacePluginItem; rowKey: string }[] {
  const seen = new Map<string, number>();
  return items.map((item) => {
    const n = seen.get(item.key) ?? 0;
    seen.set(item.key, n + 1);
    return { item, rowKey: n === 0 ? item.key : `${item.key}#${n}` };
  });
}

export function BrowseTab() {
  const [items, setItems] = useState<MarketplacePluginItem[]>([]);
  const [perSource, setPerSource] = useState<SourceSummary[]>([]);
  const [loading, setLoading] = useState(true);
  const [error, setError] = useState<string | null>(null);
  const [category, setCategory] = useState<Category | null>(null);
  const [typed, setTyped] = useState("");
  const [applied, setApplied] = useState("");
  const [chosen, setChosen] = useState<MarketplacePluginItem | null>(null);
  const records = useRegistryRecords();
  const run = useRef(0);

  const load = useCallback(async (forceRefresh: boolean) => {
    const mine = ++run.current;
    setLoading(true);
    setError(null);
    try {
      const result = await fetchAllMarketplaces({ forceRefresh });
      if (mine !== run.current) return;
      setItems(result.plugins);
      setPerSource(result.perSource);
    } catch (err) {
      if (mine === run.current) setError(err instanceof Error ? err.message : String(err));
    } finally {
      if (mine === run.current) setLoading(false);
    }
  }, []);

  useEffect(() => {
    void load(false);
    const sources = getMarketplaceSources();
    let shape = listShape(sources.listUser());
    return sources.subscribe(() => {
      const next = listShape(sources.listUser());
      if (next === shape) return;
      shape = next;
      clearMarketplaceCache();
      void load(true);
    });
  }, [load]);

  const blocklist = getBlocklistPoller();
  const shown = filterItems(items, category, applied);
  const failed = perSource.filter((s) => s.error !== undefined);
  const filtering = applied.trim() !== "" || category !== null;

  return (
    <div className="flex flex-col gap-3 py-3" data-testid="plugins-browse">
      <form
        className="flex gap-2"
        onSubmit={(e) => {
          e.preventDefault();
          setApplied(typed);
        }}
      >
        <div className="relative flex-1">
          <Search className="pointer-events-none absolute top-1/2 left-2 h-3.5 w-3.5 -translate-y-1/2 text-muted-foreground" aria-hidden="true" />
          <input
            value={typed}
            onChange={(e) => setTyped(e.target.value)}
            placeholder="搜 plugin（按名 / 描述）"
            className="w-full rounded-md border border-border bg-background py-1.5 pr-2 pl-7 text-sm"
          />
        </div>
        <button type="submit" className="rounded-md border border-border px-3 py-1.5 text-sm hover:bg-accent">
          搜索
        </button>
      </form>
      <div className="flex flex-wrap gap-1.5">
        {CATEGORIES.map((c) => (
          <button
            key={c.label}
            type="button"
            aria-pressed={category === c.value}
            onClick={() => setCategory(c.value)}
            className={`rounded-full border px-2.5 py-0.5 text-xs ${category === c.value ? "border-primary bg-primary text-primary-foreground" : "border-border hover:bg-accent"}`}
          >
            {c.label}
          </button>
        ))}
      </div>
      {!loading &&
        failed.map((s) => (
          <p key={s.sourceId} className="text-xs text-warning" data-testid="browse-source-error">
            源「{s.sourceName}」失败：{s.error}
          </p>
        ))}
      {error !== null && (
        <p className="text-xs text-destructive" role="alert">
          {error}
        </p>
      )}
      {loading ? (
        <div className="flex flex-col gap-2" data-testid="browse-loading">
          {[0, 1, 2].map((i) => (
            <div key={i} className="h-12 animate-pulse rounded-md bg-muted" />
          ))}
        </div>
      ) : (
        error === null &&
        shown.length === 0 && (
          <p className="py-6 text-center text-xs text-muted-foreground">
            {filtering ? "没找到匹配的 plugin。换关键词或分类试试。" : "Marketplace 暂无可用 plugin。YQ 团队正在筹备首批官方 plugin。"}
          </p>
        )
      )}
      {!loading && shown.length > 0 && (
        <ul className="rounded-md border border-border">
          {withRowKeys(shown).map(({ item, rowKey }) => {
            const installed = records.find((r) => r.source === "user" && r.name === item.name);
            const installedVersion = installed && typeof installed.manifest.version === "string" ? installed.manifest.version : undefined;
            const blocked = blocklist.match(item.name, item.version) !== null;
            return (
              <li key={rowKey} className="border-t border-border first:border-t-0">
                <button
                  type="button"
                  data-testid="browse-item"
                  data-key={item.key}
                  onClick={() => setChosen(item)}
                  className="flex w-full items-center gap-3 px-3 py-2 text-left hover:bg-accent/50"
                >
                  <div className="min-w-0 flex-1">
                    <div className="flex flex-wrap items-center gap-1.5 text-sm">
                      <span className="font-medium">{item.name}</span>
                      <span className="text-xs text-muted-foreground">v{item.version}</span>
                      {item.sourceId !== OFFICIAL_SOURCE_ID && <Badge label={item.sourceName} variant="warning" />}
                      {blocked && <Badge label="已被禁" variant="error" />}
                      {installed && installedVersion !== item.version && <Badge label="有更新" variant="info" />}
                      {installed && installedVersion === item.version && <Badge label="已装" variant="success" />}
                    </div>
                    {item.description && <div className="truncate text-xs text-muted-foreground">{item.description}</div>}
                  </div>
                  <div className="shrink-0 text-right text-[11px] text-muted-foreground">
                    {typeof item.downloadCount === "number" && <div>↓ {item.downloadCount.toLocaleString()}</div>}
                    {item.category && <div>{item.category}</div>}
                  </div>
                </button>
              </li>
            );
          })}
        </ul>
      )}
      <PluginDetailDialog
        open={chosen !== null}
        plugin={chosen}
        onClose={() => setChosen(null)}
        onInstalled={() => undefined}
      />
    </div>
  );
}

