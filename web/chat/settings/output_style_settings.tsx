// The "输出风格" section of the settings page: every registered output style as
// one button, the active one highlighted; a click makes a style active for the
// next message.
import { Palette } from "lucide-react";
import { BUILTIN_STYLE_SOURCE, getOutputStyleRegistry } from "../../engine/prompt/output_styles";
import { Badge, SettingsCard } from "../../shell/kit/settings_primitives";
import { useOutputStyles } from "./output_style_hook";

export function OutputStyleSettings() {
  const { styles, activeName } = useOutputStyles();
  return (
    <SettingsCard
      icon={<Palette className="h-4 w-4" aria-hidden="true" />}
      title="输出风格"
      subtitle="切换 assistant 的 prompt 段。装含 outputStyles 的 plugin 后会出现在列表里。"
    >
      <div className="flex flex-col gap-2 py-3" role="group" aria-label="输出风格">
        {styles.map((style) => {
          const active = style.name === activeName;
          return (
            <button
              key={style.name}
              type="button"
              aria-pressed={active}
              data-style-name={style.name}
              onClick={() => getOutputStyleRegistry().setActiveByName(style.name)}
              className={`w-full rounded-md border px-3 py-2 text-left ${
                active ? "border-primary bg-primary/5" : "border-border hover:bg-accent"
              }`}
            >
              <div className="flex items-center gap-2">
                <span
                  data-testid="output-style-dot"
                  aria-hidden="true"
                  className={`h-2 w-2 shrink-0 rounded-full ${active ? "bg-primary" : "bg-muted-foreground/40"}`}
                />
                <span className="text-sm font-medium">{style.name}</span>
                {style.source !== BUILTIN_STYLE_SOURCE && <Badge label={style.source} />}
                {active && <span className="ml-auto text-xs text-primary">激活</span>}
              </div>
              <div className="mt-0.5 pl-4 text-xs text-muted-foreground">{style.description}</div>
            </button>
          );
        })}
      </div>
    </SettingsCard>
  );
}
