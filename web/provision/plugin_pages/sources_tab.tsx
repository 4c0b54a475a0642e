// The sources tab: the official catalog, the user's marketplace sources with trust, refresh
// and delete, and the dialog that adds a source.
import { GitBranch, GitFork, Globe, Loader2, Plus, RefreshCw, ShieldAlert, ShieldCheck, Trash2 } from "lucide-react";
import { useState, type ComponentType } from "react";
import { Badge, Button, Dialog, DialogFooter } from "../../shell/kit";
import { clearMarketplaceCache, fetchAllMarketplaces } from "../marketplace/merged";
import { getMarketplaceSources, KIND_LABELS, OFFICIAL_SOURCE, sourceIdOf, type MarketplaceSource } from "../marketplace/sources";
import { useUserSources } from "./use_stores";

type AddKind = "github" | "url" | "git";

export interface AddForm {
  kind: AddKind;
  name: string;
  url: string;
  repo: string;
  gitUrl: string;
  ref: string;
  path: string;
}

export const EMPTY_FORM: AddForm = Object.freeze({ kind: "github", name: "", url: "", repo: "", gitUrl: "", ref: "", path: "" });

const KIND_ICONS: Record<AddKind, ComponentType<{ className?: string }>> = { url: Globe, github: GitFork, git: GitBranch };

const GITHUB_REPO = /^[A-Za-z0-9_.-]+\/[A-Za-z0-9_.-]+$/;
const GIT_SCHEMES = /^(https?|git|ssh):\/\//i;

/** The source the form describes, or the first rule it breaks. */
export function sourceFromForm(form: AddForm): { ok: true; source: MarketplaceSource } | { ok: false; error: string } {
  const name = form.name.trim();
  if (name === "") return { ok: false, error: "请填显示名" };
  const base: Omit<MarketplaceSource, "id"> = { name, kind: form.kind, trusted: false };
  if (form.kind === "url") {
    const url = form.url.trim();
    if (!url.toLowerCase().startsWith("https://")) return { ok: false, error: "URL 必须 https:// 开头" };
    base.url = url;
  } else {
    if (form.kind === "github") {
      const repo = form.repo.trim();
      if (!GITHUB_REPO.test(repo)) return { ok: false, error: "GitHub 仓库需 owner/repo 格式" };
      base.repo = repo;
    } else {
      const gitUrl = form.gitUrl.trim();
      if (!GIT_SCHEMES.test(gitUrl) && !gitUrl.startsWith("git@")) return { ok: false, error: "git URL 需 http(s):// / git:// / ssh:// / git@ 开头" };
      base.gitUrl = gitUrl;
    }
    const ref = form.ref.trim();
    const path = form.path.trim();
    if (ref !== "") base.ref = ref;
    if (path !== "") base.path = path;
  }
  return { ok: true, source: { ...base, id: sourceIdOf(base) } };
}

function Field({ label, value, placeholder, onChange }: { label: string; value: string; placeholder: string; onChange: (v: string) => void }) {
  return (
    <label className="flex flex-col gap-1">
      <span className="text-xs text-muted-foreground">{label}</span>
      <input
        aria-label={label}
        value={value}
        placeholder={placeholder}
        onChange={(e) => onChange(e.target.value)}
        className="w-full rounded-md border border-border bg-background px-2 py-1 text-sm"
      />
    </label>
  );
}

function AddSourceDialog({ open, onClose }: { open: boolean; onClose: () => void }) {
  const [form, setForm] = useState<AddForm>(EMPTY_FORM);
  const [error, setError] = useState<string | null>(null);
  const set = (key: keyof AddForm) => (value: string) => setForm((f) => ({ ...f, [key]: value }));
  const close = () => {
    setForm(EMPTY_FORM);
    setError(null);
    onClose();
  };
  const add = () => {
    setError(null);
    const built = sourceFromForm(form);
    if (!built.ok) {
      setError(built.error);
      return;
    }
    try {
      getMarketplaceSources().add(built.source);
    } catch (err) {
      setError(err instanceof Error ? err.message : String(err));
      return;
    }
    close();
  };
  return (
    <Dialog open={open} onClose={close} title="添加 marketplace 源" description="新源添加后默认未信任 — 在源列表点盾牌图标信任后才会被 Browse 拉。" width="md">
      <div className="flex flex-col gap-3">
        <div className="flex gap-2">
          {(["github", "url", "git"] as const).map((kind) => {
            const Icon = KIND_ICONS[kind];
            return (
              <button
                key={kind}
                type="button"
                aria-pressed={form.kind === kind}
                onClick={() => setForm((f) => ({ ...f, kind }))}
                className={`inline-flex items-center gap-1 rounded-md border px-3 py-1 text-sm ${form.kind === kind ? "border-primary bg-primary/10 text-primary" : "border-border hover:bg-accent"}`}
              >
                <Icon className="h-3.5 w-3.5" aria-hidden="true" />
                {kind}
              </button>
            );
          })}
        </div>
        <Field label="显示名" value={form.name} placeholder="例: Vendor X plugins" onChange={set("name")} />
        {form.kind === "url" && (
          <Field label="marketplace.json URL" value={form.url} placeholder="https://plugins.example.com/marketplace.json" onChange={set("url")} />
        )}
        {form.kind === "github" && <Field label="仓库（owner/repo）" value={form.repo} placeholder="acme/yq-plugins" onChange={set("repo")} />}
        {form.kind === "git" && <Field label="git URL" value={form.gitUrl} placeholder="https://gitlab.com/acme/yq-plugins.git" onChange={set("gitUrl")} />}
        {form.kind !== "url" && (
          <>
            <Field label="分支 / tag（可选）" value={form.ref} placeholder="main" onChange={set("ref")} />
            <Field label="marketplace.json 在仓库内路径（可选）" value={form.path} placeholder=".kelvro-plugin/marketplace.json" onChange={set("path")} />
          </>
        )}
        {error !== null && (
          <p className="text-xs text-destructive" role="alert">
            {error}
          </p>
        )}
      </div>
      <DialogFooter>
        <Button onClick={close}>取消</Button>
        <Button variant="primary" onClick={add}>
          添加
        </Button>
      </DialogFooter>
    </Dialog>
  );
}

/** The monospace detail line of a source row. */
export function sourceDetail(source: MarketplaceSource): string {
  if (source.kind === "url") return source.url ?? "";
  if (source.kind === "github") return `${source.repo ?? ""}${source.ref ? `#${source.ref}` : ""}${source.path ? ` :${source.path}` : ""}`;
  return `${source.gitUrl ?? ""}${source.ref ? `#${source.ref}` : ""}`;
}

function SourceRow({ source, refreshing, onRefresh }: { source: MarketplaceSource; refreshing: boolean; onRefresh: () => void }) {
  const sources = getMarketplaceSources();
  const Icon = KIND_ICONS[source.kind as AddKind] ?? Globe;
  return (
    <div className="flex items-start gap-3 border-b border-border py-3 last:border-b-0" data-testid="source-row" data-source-id={source.id}>
      <Icon className="mt-0.5 h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
      <div className="flex flex-col gap-0.5 min-w-0 flex-1">
        <div className="flex flex-wrap items-center gap-1.5 text-sm">
          <span className="font-medium">{source.name}</span>
          <Badge label={source.trusted ? "已信任" : "未信任"} variant={source.trusted ? "success" : "warning"} />
          <span className="rounded bg-muted px-1.5 py-0.5 text-[11px] text-muted-foreground">{KIND_LABELS[source.kind]}</span>
        </div>
        <div className="truncate font-mono text-[11px] text-muted-foreground">{sourceDetail(source)}</div>
        {source.lastError ? (
          <div className="text-xs break-all text-warning" data-testid="source-last-error">
            {source.lastError}
          </div>
        ) : (
          source.lastFetchedAt && <div className="text-xs text-muted-foreground">上次刷新: {new Date(source.lastFetchedAt).toLocaleString()}</div>
        )}
      </div>
      <div className="flex shrink-0 items-center gap-1">
        <button
          type="button"
          title={source.trusted ? "撤销信任" : "信任此源"}
          aria-label={source.trusted ? "撤销信任" : "信任此源"}
          onClick={() => (source.trusted ? sources.revokeTrust(source.id) : sources.trust(source.id))}
          className={`rounded p-1 hover:bg-accent ${source.trusted ? "text-success" : "text-warning"}`}
        >
          {source.trusted ? <ShieldCheck className="h-4 w-4" aria-hidden="true" /> : <ShieldAlert className="h-4 w-4" aria-hidden="true" />}
        </button>
        <button
          type="button"
          title={source.trusted ? "立即刷新" : "需先信任才能刷新"}
          aria-label={source.trusted ? "立即刷新" : "需先信任才能刷新"}
          disabled={!source.trusted || refreshing}
          onClick={onRefresh}
          className="rounded p-1 text-muted-foreground hover:bg-accent disabled:opacity-40"
        >
          {refreshing ? <Loader2 className="h-4 w-4 animate-spin" aria-hidden="true" /> : <RefreshCw className="h-4 w-4" aria-hidden="true" />}
        </button>
        <button
          type="button"
          title="删除此源"
          aria-label="删除此源"
          onClick={() => sources.remove(source.id)}
          className="rounded p-1 text-muted-foreground hover:bg-accent hover:text-destructive"
        >
          <Trash2 className="h-4 w-4" aria-hidden="true" />
        </button>
      </div>
    </div>
  );
}

export function SourcesTab() {
  const sources = useUserSources();
  const [refreshing, setRefreshing] = useState<string | null>(null);
  const [adding, setAdding] = useState(false);
  const refresh = async (id: string) => {
    setRefreshing(id);
    try {
      clearMarketplaceCache(id);
      await fetchAllMarketplaces({ forceRefresh: true, sourceIds: [id] });
    } finally {
      setRefreshing((current) => (current === id ? null : current));
    }
  };
  return (
    <div className="flex flex-col gap-3 py-3" data-testid="plugins-sources">
      <div className="flex items-center justify-between gap-2">
        <p className="text-xs text-muted-foreground">第三方 marketplace 源。先 trust 才会被 Browse 拉。</p>
        <Button onClick={() => setAdding(true)}>
          <Plus className="h-3.5 w-3.5" aria-hidden="true" />
          添加源
        </Button>
      </div>
      <div className="flex items-start gap-3 rounded-md border border-border bg-muted/30 px-3 py-2.5">
        <ShieldCheck className="mt-0.5 h-4 w-4 shrink-0 text-success" aria-hidden="true" />
        <div className="flex flex-col gap-0.5 min-w-0">
          <div className="flex items-center gap-1.5 text-sm">
            <span className="font-medium">{OFFICIAL_SOURCE.name}</span>
            <Badge label="官方" variant="info" />
          </div>
          <div className="text-xs text-muted-foreground">YQ 团队审核的 plugin。内置，永远可信。</div>
        </div>
      </div>
      {sources.length === 0 ? (
        <p className="py-3 text-xs text-muted-foreground">还没加第三方源。点「添加源」加 url / github / git。</p>
      ) : (
        <div>
          {sources.map((s) => (
            <SourceRow key={s.id} source={s} refreshing={refreshing === s.id} onRefresh={() => void refresh(s.id)} />
          ))}
        </div>
      )}
      <AddSourceDialog open={adding} onClose={() => setAdding(false)} />
    </div>
  );
}
