import {
  Folder,
  Keyboard,
  Library,
  MessageSquare,
  Moon,
  PanelLeft,
  Search,
  Settings,
  ShieldCheck,
  SquarePen,
  Sun,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useId, useMemo, useRef, useState, useSyncExternalStore, type KeyboardEvent } from "react";
import { createPortal } from "react-dom";
import { frameConversations } from "./frame_slots";
import { useIsAdmin } from "./auth";
import { useModalFocus } from "./kit";
import { buildPaletteItems, filterPaletteItems, type PaletteActions, type PaletteIcon, type PaletteItem } from "./palette_items";
import { setView, toggleSidebar } from "./shell_store";
import { requestShortcutHelp } from "./shortcuts";
import { setTheme, useThemeChoice } from "./theme_store";

const ICONS: Record<PaletteIcon, LucideIcon> = {
  chat: MessageSquare,
  library: Library,
  settings: Settings,
  admin: ShieldCheck,
  new: SquarePen,
  sidebar: PanelLeft,
  "theme-light": Sun,
  "theme-dark": Moon,
  shortcuts: Keyboard,
  folder: Folder,
  conversation: MessageSquare,
};

const ACTIONS: PaletteActions = {
  setView,
  startNewConversation: () => frameConversations().startNew(),
  toggleSidebar,
  setTheme,
  requestShortcutHelp,
  selectConversation: (id) => frameConversations().select(id),
};

export interface CommandPaletteProps {
  open: boolean;
  onClose: () => void;
}

/**
 * Search over views, actions and conversations. Every opening starts afresh: an
 * empty query, the first item selected, the focus in the input.
 */
export function CommandPalette({ open, onClose }: CommandPaletteProps) {
  if (!open) return null;
  return createPortal(<PalettePanel onClose={onClose} />, document.body);
}

function PalettePanel({ onClose }: { onClose: () => void }) {
  const source = frameConversations();
  const { conversations } = useSyncExternalStore(source.subscribe, source.getState);
  const isAdmin = useIsAdmin();
  const themeChoice = useThemeChoice();
  const [query, setQuery] = useState("");
  const [selected, setSelected] = useState(0);
  const inputRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const panelRef = useRef<HTMLDivElement>(null);
  const baseId = useId();
  // Tab stays in the palette; on close the focus goes back where it was.
  useModalFocus(panelRef, true);

  const items = useMemo(
    () => buildPaletteItems({ conversations, isAdmin, themeChoice, actions: ACTIONS }),
    [conversations, isAdmin, themeChoice],
  );
  const shown = useMemo(() => filterPaletteItems(items, query), [items, query]);
  // The list can shrink under the selection while open (a conversation deleted).
  const current = Math.min(selected, shown.length - 1);

  useEffect(() => {
    inputRef.current?.focus();
  }, []);

  useEffect(() => {
    const el = listRef.current?.querySelector<HTMLElement>('[aria-selected="true"]');
    if (el && typeof el.scrollIntoView === "function") el.scrollIntoView({ block: "nearest" });
  }, [current, shown]);

  const run = (item: PaletteItem | undefined) => {
    if (!item) return;
    item.action();
    onClose();
  };

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    switch (event.key) {
      case "ArrowDown":
        event.preventDefault();
        setSelected(Math.max(0, Math.min(current + 1, shown.length - 1)));
        break;
      case "ArrowUp":
        event.preventDefault();
        setSelected(Math.max(0, current - 1));
        break;
      case "Enter":
        event.preventDefault();
        run(shown[current]);
        break;
      case "Escape":
        event.preventDefault();
        onClose();
        break;
    }
  };

  const optionId = (index: number) => `${baseId}-option-${index}`;
  const listId = `${baseId}-list`;

  return (
    <div
      data-testid="command-palette"
      className="fixed inset-0 z-[1100] flex items-start justify-center bg-black/40 px-4 pt-[12vh]"
      onMouseDown={(event) => {
        if (event.target === event.currentTarget) onClose();
      }}
    >
      <div
        ref={panelRef}
        role="dialog"
        aria-modal="true"
        aria-label="命令面板"
        className="flex w-full max-w-[36rem] flex-col overflow-hidden rounded-lg border border-border bg-popover text-popover-foreground shadow-2xl"
      >
        <div className="flex items-center gap-2 border-b border-border px-3 py-2.5">
          <Search className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
          <input
            ref={inputRef}
            type="text"
            role="combobox"
            aria-expanded="true"
            aria-controls={listId}
            aria-autocomplete="list"
            aria-activedescendant={current >= 0 ? optionId(current) : undefined}
            value={query}
            placeholder="搜对话 / 切视图 / 触发操作…"
            spellCheck={false}
            onChange={(event) => {
              setQuery(event.target.value);
              setSelected(0);
            }}
            onKeyDown={onKeyDown}
            className="min-w-0 flex-1 rounded-sm bg-transparent text-sm text-foreground placeholder:text-muted-foreground"
          />
          <kbd className="shrink-0 rounded border border-border bg-muted px-1.5 py-0.5 font-mono text-[10px] text-muted-foreground">
            Esc
          </kbd>
        </div>
        <div
          ref={listRef}
          id={listId}
          role="listbox"
          aria-label="命令"
          className="max-h-[60vh] overflow-y-auto py-1"
          // The focus stays in the input while the list is clicked.
          onMouseDown={(event) => event.preventDefault()}
        >
          {shown.length === 0 ? (
            <div className="px-3 py-6 text-center text-sm text-muted-foreground">没找到匹配项</div>
          ) : (
            shown.map((item, index) => {
              const Icon = ICONS[item.icon];
              const isSelected = index === current;
              const heading = index === 0 || shown[index - 1]!.group !== item.group;
              return (
                <div key={item.id} role="presentation">
                  {heading && (
                    <div role="presentation" className="px-3 pt-2 pb-1 text-[11px] font-medium text-muted-foreground">
                      {item.group}
                    </div>
                  )}
                  <div
                    id={optionId(index)}
                    role="option"
                    aria-selected={isSelected}
                    data-palette-item={item.id}
                    onMouseMove={() => {
                      if (!isSelected) setSelected(index);
                    }}
                    onClick={() => run(item)}
                    className={`mx-1 flex cursor-pointer items-center gap-2.5 rounded px-2 py-1.5 text-sm ${
                      isSelected ? "bg-accent text-accent-foreground" : "text-foreground"
                    }`}
                  >
                    <Icon className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
                    <span className="min-w-0 flex-1 truncate">{item.title}</span>
                    {item.hint && <span className="max-w-[40%] shrink-0 truncate text-xs text-muted-foreground">{item.hint}</span>}
                  </div>
                </div>
              );
            })
          )}
        </div>
      </div>
    </div>
  );
}
