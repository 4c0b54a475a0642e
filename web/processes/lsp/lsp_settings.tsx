// "LSP 服务器": the built-in language servers with the program each will use; the user gives
// one another program, switches it off or on, resets it, and tests it.
import { Code2, FlaskConical, RotateCcw } from "lucide-react";
import { useEffect, useState } from "react";
import { Badge, SettingsCard, SettingsRow } from "../../shell/kit/settings_primitives";
import { LspPresets, type LspPreset } from "../../provision/plugins";
import { getLspOverrides, setLspOverride, testLspServer, type LspOverride } from "./overrides";

interface RowResult {
  ok: boolean;
  msg: string;
}

export function LspServerRow({ preset, initial }: { preset: LspPreset; initial: LspOverride }) {
  const [override, setOverride] = useState<LspOverride>(initial);
  const [testing, setTesting] = useState(false);
  const [result, setResult] = useState<RowResult | null>(null);
  useEffect(() => setOverride(initial), [initial]);

  const disabled = override.disabled === true;
  const program = override.program ?? "";
  const custom = program.trim() !== "";

  const apply = (change: Partial<Record<keyof LspOverride, string | boolean | undefined>>) => {
    const next: LspOverride = { ...override, ...(change as LspOverride) };
    for (const key of Object.keys(change) as (keyof LspOverride)[]) if (change[key] === undefined) delete next[key];
    if (next.program === "") delete next.program;
    setLspOverride(preset.id, Object.keys(next).length === 0 ? undefined : next);
    setOverride(next);
    setResult(null);
  };

  const reset = () => {
    setLspOverride(preset.id, undefined);
    setOverride({});
    setResult(null);
  };

  const test = () => {
    setTesting(true);
    setResult(null);
    void testLspServer(preset.id)
      .then((r) => setResult(r.ok ? { ok: true, msg: "连接成功" } : { ok: false, msg: r.error }))
      .finally(() => setTesting(false));
  };

  const hint = disabled ? "已禁用" : custom ? `program: ${program}（自定义）` : `program: ${preset.program}（默认）`;
  return (
    // The row's own line sits under the messages below it: the kit's row stays the last child
    // of its wrapper and so draws none of its own.
    <div data-testid={`lsp-row-${preset.id}`} className="border-b border-border last:border-b-0">
      <div>
        <SettingsRow label={preset.displayName} hint={hint}>
          <div className="flex items-center gap-2">
            <input
              type="text"
              aria-label={`${preset.displayName} program`}
              className="w-56 rounded-md border border-border bg-background px-2 py-1 font-mono text-xs read-only:opacity-60"
              placeholder={preset.program}
              value={program}
              readOnly={disabled}
              onChange={(e) => apply({ program: e.target.value })}
            />
            {custom && !disabled && (
              <button type="button" title="重置为默认" aria-label="重置为默认" onClick={reset} className="rounded-md p-1 hover:bg-accent">
                <RotateCcw className="h-3.5 w-3.5" aria-hidden="true" />
              </button>
            )}
            <label className="inline-flex items-center gap-1 text-xs">
              <input type="checkbox" checked={!disabled} onChange={(e) => apply({ disabled: e.target.checked ? undefined : true })} />
              启用
            </label>
            <button
              type="button"
              disabled={disabled || testing}
              onClick={test}
              className="inline-flex items-center gap-1 rounded-md border border-border px-2 py-1 text-xs hover:bg-accent disabled:opacity-50"
            >
              <FlaskConical className="h-3.5 w-3.5" aria-hidden="true" />
              {testing ? "测试中…" : "测试连接"}
            </button>
            {result && <Badge label={result.ok ? "✓" : "✗"} variant={result.ok ? "success" : "error"} />}
          </div>
        </SettingsRow>
      </div>
      {result && !result.ok && <p className="-mt-1 pb-3 text-xs break-words text-destructive">{result.msg}</p>}
      {!result && !disabled && (
        <p className="-mt-1 pb-3 text-xs text-muted-foreground">
          未装？<span className="font-mono">{preset.installHint}</span>
        </p>
      )}
    </div>
  );
}

export function LspSettings() {
  // Read at creation and once more when first shown; later changes elsewhere are not followed.
  const [overrides, setOverrides] = useState(getLspOverrides);
  useEffect(() => setOverrides(getLspOverrides()), []);
  return (
    <SettingsCard
      icon={<Code2 className="h-4 w-4" aria-hidden="true" />}
      title="LSP 服务器"
      subtitle="代码语义分析（hover / 定义跳转 / 错误检查）。需要先在系统装对应 server。"
    >
      {LspPresets.map((preset) => (
        <LspServerRow key={preset.id} preset={preset} initial={overrides[preset.id] ?? {}} />
      ))}
    </SettingsCard>
  );
}
