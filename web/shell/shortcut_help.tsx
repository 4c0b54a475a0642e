import { Dialog } from "./kit";
import { SHORTCUT_LIST } from "./shortcuts";

export interface ShortcutHelpProps {
  open: boolean;
  onClose: () => void;
}

/** The help dialog listing every global shortcut, by category. */
export function ShortcutHelp({ open, onClose }: ShortcutHelpProps) {
  return (
    <Dialog open={open} onClose={onClose} title="快捷键" description="所有支持的全局快捷键。Mac 上 Cmd = Ctrl，Win/Linux 上 Ctrl = Ctrl。">
      <div className="flex flex-col gap-4">
        {SHORTCUT_LIST.map((category) => (
          <section key={category.category} aria-label={category.category}>
            <h3 className="mb-1 text-xs font-medium text-muted-foreground">{category.category}</h3>
            <ul className="flex flex-col">
              {category.entries.map((entry) => (
                <li
                  key={entry.keys}
                  data-shortcut={entry.keys}
                  className="flex items-center justify-between gap-4 border-b border-border-muted py-1.5 last:border-b-0"
                >
                  <span className="text-sm text-foreground">{entry.description}</span>
                  <kbd className="shrink-0 rounded border border-border bg-muted px-1.5 py-0.5 font-mono text-[11px] text-muted-foreground">
                    {entry.keys}
                  </kbd>
                </li>
              ))}
            </ul>
          </section>
        ))}
      </div>
    </Dialog>
  );
}
