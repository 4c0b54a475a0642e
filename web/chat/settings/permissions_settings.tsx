// The "权限" section of the settings page: the permission mode, and the tools and
// shell commands the user trusts for good or for this run of the application, each
// revocable on its own.
import { ShieldCheck } from "lucide-react";
import { useCallback, useEffect, useState, useSyncExternalStore, type ReactNode } from "react";
import { SHELL_TOOL } from "../../engine/permissions/command_rules";
import {
  PERMISSION_MODE_HINTS,
  PERMISSION_MODE_LABELS,
  USER_PERMISSION_MODES,
} from "../../engine/permissions/mode";
import type { PermissionPolicy } from "../../engine/permissions/policy";
import type { PermissionRule } from "../../engine/permissions/rule_match";
import { CommandRuleText, RULE_SCOPE_NOTE } from "../approvals/command_grant";
import { Badge, SettingsCard } from "../../shell/kit/settings_primitives";
import { toast } from "../../shell/kit/toast";
import { getPermissionMode, getPermissionPolicy } from "../assembly/permission_services";

interface TrustRow {
  key: string;
  label: ReactNode;
  onRevoke: () => void;
}

function TrustList({ title, subtitle, rows }: { title: string; subtitle: string; rows: TrustRow[] }) {
  return (
    <section className="mt-4" aria-label={title}>
      <div className="flex items-center gap-2">
        <h3 className="text-sm font-medium">{title}</h3>
        <Badge label={rows.length} />
      </div>
      <p className="mt-0.5 text-xs text-muted-foreground">{subtitle}</p>
      {rows.length === 0 ? (
        <p className="mt-2 text-xs text-muted-foreground">空</p>
      ) : (
        <ul className="mt-2 rounded-md border border-border">
          {rows.map((row) => (
            <li key={row.key} className="flex items-center justify-between gap-3 border-t border-border px-3 py-1.5 first:border-t-0">
              <span className="min-w-0 text-xs">{row.label}</span>
              <button
                type="button"
                title="撤销信任"
                onClick={row.onRevoke}
                className="shrink-0 rounded px-2 py-0.5 text-xs text-destructive hover:bg-accent"
              >
                撤销
              </button>
            </li>
          ))}
        </ul>
      )}
    </section>
  );
}

function toolLabel(name: string): ReactNode {
  return (
    <>
      <span className="font-mono">{name}</span>
      {name === SHELL_TOOL && <span className="ml-2 text-warning">允许所有命令（任何 shell 命令都不再询问）</span>}
    </>
  );
}

function ruleLabel(rule: PermissionRule): ReactNode {
  return (
    <>
      <span className="font-mono">{rule.toolName}</span>
      <span className="ml-2 text-muted-foreground">
        <CommandRuleText rule={{ content: rule.content ?? "", matchMode: rule.matchMode === "prefix" ? "prefix" : "exact" }} />
        {rule.matchMode === "wildcard" && "（通配）"}
      </span>
    </>
  );
}

export function PermissionsSettings() {
  const modeService = getPermissionMode();
  const mode = useSyncExternalStore(
    useCallback((cb: () => void) => modeService.subscribe(cb), [modeService]),
    () => modeService.getMode(),
  );
  const [policy, setPolicy] = useState<PermissionPolicy | null>(null);
  const [, setRevision] = useState(0);

  useEffect(() => {
    let live = true;
    getPermissionPolicy()
      .then((p) => live && setPolicy(p))
      .catch((err: unknown) => console.error("[PermissionsSettings] 加载权限策略失败:", err));
    return () => {
      live = false;
    };
  }, []);

  const saved = (change: Promise<void>) => {
    change
      .catch((err: unknown) => {
        console.error("[PermissionsSettings] 保存 permissions.json 失败:", err);
        toast.error("撤销已生效,但写入 permissions.json 失败");
      })
      .finally(() => setRevision((r) => r + 1));
    setRevision((r) => r + 1);
  };

  const rows = (source: "user" | "session", names: string[]): TrustRow[] =>
    policy
      ? [
          ...names.map((name) => ({ key: `tool:${name}`, label: toolLabel(name), onRevoke: () => saved(policy.revoke(name)) })),
          ...policy.listGrantedRules(source).map((rule, i) => ({
            key: `rule:${i}:${rule.toolName}:${rule.matchMode ?? "exact"}:${rule.content ?? ""}`,
            label: ruleLabel(rule),
            onRevoke: () => saved(policy.revokeRule(rule)),
          })),
        ]
      : [];

  return (
    <SettingsCard
      icon={<ShieldCheck className="h-4 w-4" aria-hidden="true" />}
      title="权限"
      subtitle="工具调用的审批策略：先选 Mode（影响整体），再管理已授权的具体工具"
    >
      {!policy ? (
        <p className="text-sm text-muted-foreground">加载中…</p>
      ) : (
        <div>
          <section aria-label="审批模式（Mode）">
            <h3 className="text-sm font-medium">审批模式（Mode）</h3>
            <div className="mt-2 grid grid-cols-2 gap-2" role="group">
              {USER_PERMISSION_MODES.map((m) => (
                <button
                  key={m}
                  type="button"
                  aria-pressed={mode === m}
                  data-mode={m}
                  onClick={() => modeService.setMode(m)}
                  className={`rounded-md border px-3 py-2 text-left ${
                    mode === m ? "border-primary bg-primary/10 ring-1 ring-primary" : "border-border hover:bg-accent"
                  }`}
                >
                  <div className="text-sm font-medium">{PERMISSION_MODE_LABELS[m]}</div>
                  <div className="mt-0.5 text-xs text-muted-foreground">{PERMISSION_MODE_HINTS[m]}</div>
                </button>
              ))}
            </div>
            {mode === "bypass" && (
              <div role="alert" className="mt-2 rounded-md border border-destructive/40 bg-destructive/10 px-3 py-2 text-xs text-destructive">
                <strong>已绕过所有审批。</strong>AI 调用任何工具（含<code className="mx-0.5 font-mono">bash</code>
                危险命令）都不会问你。仅适合自己开发 / 调试时短暂用。
              </div>
            )}
          </section>
          <p data-testid="rule-scope" className="mt-4 text-xs text-muted-foreground">
            {RULE_SCOPE_NOTE}
          </p>
          <TrustList
            title="永久信任"
            subtitle="写到 permissions.json,重启后仍生效"
            rows={rows("user", policy.listAlwaysAllowed())}
          />
          <TrustList
            title="会话信任"
            subtitle="只在本次应用会话内生效,关闭后失效"
            rows={rows("session", policy.listSessionAllowed())}
          />
        </div>
      )}
    </SettingsCard>
  );
}
