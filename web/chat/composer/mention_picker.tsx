// The dialog that "@" opens: the library's Spaces and files, filtered by the
// query, without those already mentioned; arrows move the highlight, Enter
// chooses, Escape closes. The library is read again every time it opens.
import { FileText, Library } from "lucide-react";
import { useEffect, useMemo, useRef, useState, type KeyboardEvent } from "react";
import type { KnowledgeItem, Space } from "../../library/library_repo";
import { getLibraryRepo } from "../../library/library_ui_store";
import { ImeEnterGuard } from "../../shell/auth/ime_enter_guard";
import { Dialog } from "../../shell/kit";
import { mentionKey, type MentionRef } from "../mentions";

export const TEXT_PICKER_TITLE = "选择资料";
export const TEXT_PICKER_DESCRIPTION = "@ 引用 Space / 文件 · ↑↓ 切换 · Enter 选中 · Esc 取消";
export const TEXT_PICKER_SEARCH = "搜 Space / 文件名";
export const TEXT_LOADING = "加载中…";
export const TEXT_NO_MATCH = "没找到匹配项";
export const TEXT_ALL_ADDED = "可选资料都已添加";
export const TEXT_LIBRARY_EMPTY = "资料库还是空的";

/** What the picker reads of the library. */
export interface PickerLibrary {
  listSpaces(): Promise<readonly Space[]>;
  listAllLibrary(): Promise<readonly KnowledgeItem[]>;
}

export interface MentionPickerProps {
  open: boolean;
  onClose: () => void;
  /** The references already in the registry; they are not offered. */
  existing: readonly MentionRef[];
  onChoose: (ref: MentionRef) => void;
  /** The library; the shared repository unless given. */
  library?: PickerLibrary;
  imeGuard?: ImeEnterGuard;
}

interface Option {
  ref: MentionRef;
  key: string;
  label: string;
  /** The item's Space, shown below its name. */
  detail?: string;
}

/** The Spaces then the items, without the existing keys, filtered by the trimmed, lower-cased query. */
export function pickerOptions(
  spaces: readonly Space[],
  items: readonly KnowledgeItem[],
  existingKeys: ReadonlySet<string>,
  query: string,
): Option[] {
  const q = query.trim().toLowerCase();
  const matches = (text: string) => q === "" || text.toLowerCase().includes(q);
  const names = new Map(spaces.map((s) => [s.id, s.name]));
  const out: Option[] = [];
  for (const space of spaces) {
    const ref: MentionRef = { kind: "space", spaceId: space.id, name: space.name };
    const key = mentionKey(ref);
    if (!existingKeys.has(key) && matches(space.name)) out.push({ ref, key, label: space.name });
  }
  for (const item of items) {
    const ref: MentionRef = { kind: "item", itemId: item.id, name: item.displayName };
    const key = mentionKey(ref);
    if (existingKeys.has(key) || !matches(item.displayName)) continue;
    const spaceName = item.spaceId === null ? undefined : names.get(item.spaceId);
    out.push({ ref, key, label: item.displayName, detail: spaceName });
  }
  return out;
}

export function MentionPicker({ open, onClose, existing, onChoose, library, imeGuard }: MentionPickerProps) {
  const [query, setQuery] = useState("");
  const [loading, setLoading] = useState(false);
  const [spaces, setSpaces] = useState<readonly Space[]>([]);
  const [items, setItems] = useState<readonly KnowledgeItem[]>([]);
  const [highlight, setHighlight] = useState(0);
  const searchRef = useRef<HTMLInputElement>(null);
  const listRef = useRef<HTMLDivElement>(null);
  const guard = useMemo(() => imeGuard ?? new ImeEnterGuard(), [imeGuard]);
  const libraryRef = useRef(library);
  libraryRef.current = library;

  useEffect(() => {
    if (!open) return;
    let live = true;
    setQuery("");
    setHighlight(0);
    setLoading(true);
    const source = libraryRef.current ?? getLibraryRepo();
    Promise.all([source.listSpaces(), source.listAllLibrary()])
      .then(([s, i]) => {
        if (!live) return;
        setSpaces(s);
        setItems(i);
      })
      .catch((err: unknown) => {
        if (live) console.error("[MentionPicker] 拉资料库失败:", err);
      })
      .finally(() => {
        if (live) setLoading(false);
      });
    const focus = requestAnimationFrame(() => searchRef.current?.focus());
    return () => {
      live = false;
      cancelAnimationFrame(focus);
    };
  }, [open]);

  const existingKeys = useMemo(() => new Set(existing.map(mentionKey)), [existing]);
  const options = useMemo(() => pickerOptions(spaces, items, existingKeys, query), [spaces, items, existingKeys, query]);
  const active = Math.min(highlight, Math.max(0, options.length - 1));

  useEffect(() => {
    if (highlight !== active) setHighlight(active);
  }, [highlight, active]);

  useEffect(() => {
    listRef.current?.querySelector(`[data-index="${active}"]`)?.scrollIntoView?.({ block: "nearest" });
  }, [active, options]);

  function choose(option: Option | undefined): void {
    if (!option) return;
    onChoose(option.ref);
    onClose();
  }

  function onKeyDown(event: KeyboardEvent<HTMLInputElement>): void {
    if (guard.isImeEnter(event)) return;
    switch (event.key) {
      case "Escape":
        event.preventDefault();
        event.stopPropagation();
        onClose();
        break;
      case "ArrowDown":
        event.preventDefault();
        setHighlight(Math.min(active + 1, Math.max(0, options.length - 1)));
        break;
      case "ArrowUp":
        event.preventDefault();
        setHighlight(Math.max(active - 1, 0));
        break;
      case "Enter":
        event.preventDefault();
        choose(options[active]);
        break;
    }
  }

  const spaceOptions = options.filter((o) => o.ref.kind === "space");
  const itemOptions = options.filter((o) => o.ref.kind === "item");
  const emptyText = query.trim() !== "" ? TEXT_NO_MATCH : existing.length > 0 ? TEXT_ALL_ADDED : TEXT_LIBRARY_EMPTY;

  const row = (option: Option) => {
    const index = options.indexOf(option);
    const on = index === active;
    const Icon = option.ref.kind === "space" ? Library : FileText;
    return (
      <div
        key={option.key}
        role="option"
        aria-selected={on}
        data-index={index}
        data-testid="mention-option"
        onMouseEnter={() => setHighlight(index)}
        onClick={() => choose(option)}
        className={`flex cursor-pointer items-center gap-2 rounded-md px-2 py-1.5 text-sm ${on ? "bg-accent text-accent-foreground" : ""}`}
      >
        <Icon className="h-4 w-4 shrink-0 text-muted-foreground" aria-hidden="true" />
        <div className="min-w-0 flex-1">
          <div className="truncate">{option.label}</div>
          {option.detail && <div className="truncate text-xs text-muted-foreground">{option.detail}</div>}
        </div>
        {on && <span className="shrink-0 text-xs text-muted-foreground">Enter</span>}
      </div>
    );
  };

  return (
    <Dialog open={open} onClose={onClose} title={TEXT_PICKER_TITLE} description={TEXT_PICKER_DESCRIPTION} width="md">
      <input
        ref={searchRef}
        type="text"
        value={query}
        placeholder={TEXT_PICKER_SEARCH}
        data-testid="mention-search"
        onChange={(event) => {
          setQuery(event.target.value);
          setHighlight(0);
        }}
        onKeyDown={onKeyDown}
        onCompositionStart={guard.onCompositionStart}
        onCompositionEnd={guard.onCompositionEnd}
        className="w-full rounded-md border border-input bg-background px-3 py-1.5 text-sm outline-none focus:border-primary"
      />
      <div ref={listRef} role="listbox" className="mt-3 max-h-[50vh] overflow-y-auto" data-testid="mention-list">
        {loading ? (
          <div className="py-6 text-center text-sm text-muted-foreground">{TEXT_LOADING}</div>
        ) : options.length === 0 ? (
          <div className="py-6 text-center text-sm text-muted-foreground">{emptyText}</div>
        ) : (
          <>
            {spaceOptions.length > 0 && (
              <section>
                <div className="px-2 pb-1 text-xs font-medium text-muted-foreground">Space</div>
                {spaceOptions.map(row)}
              </section>
            )}
            {itemOptions.length > 0 && (
              <section className={spaceOptions.length > 0 ? "mt-2" : ""}>
                <div className="px-2 pb-1 text-xs font-medium text-muted-foreground">文件</div>
                {itemOptions.map(row)}
              </section>
            )}
          </>
        )}
      </div>
    </Dialog>
  );
}
