// The page shown before a conversation exists: the working-folder chooser, the
// composer and four starter prompts. The first send creates the conversation.
import { Check, Code2, Folder, FolderOpen, Library, PenLine, Search, type LucideIcon } from "lucide-react";
import { useMemo, useRef, useState, type ReactNode } from "react";
import { dialog } from "../../platform";
import { ContextMenu, useContextMenu, type ContextMenuItem } from "../context_menu";
import { folderBaseName, groupConversations, type ConversationSummary } from "../conversation_store";

export interface StarterPrompt {
  icon: LucideIcon;
  label: string;
  hint: string;
  text: string;
}

export const STARTER_PROMPTS: readonly StarterPrompt[] = [
  {
    icon: Code2,
    label: "代码",
    hint: "写代码 / 调试 / 重构",
    text: ["我需要写一段代码。", "", "目标：", "语言/框架：", "约束（性能/兼容性/依赖等）："].join("\n"),
  },
  {
    icon: PenLine,
    label: "写作",
    hint: "报告 / 邮件 / 文档",
    text: ["我需要写一份文档。", "", "类型（报告/邮件/方案/文档）：", "主题：", "篇幅/风格："].join("\n"),
  },
  {
    icon: Search,
    label: "研究",
    hint: "调研 / 整理 / 对比",
    text: ["请帮我做调研。", "", "主题：", "目的（决策/学习/选型）：", "关注点："].join("\n"),
  },
  { icon: Library, label: "资料库", hint: "查我的资料库 / 归档", text: "请从我的资料库里找一下关于...的内容,整理后总结。" },
];

export function StarterPrompts({ onPick }: { onPick: (text: string) => void }) {
  return (
    <div className="grid w-full grid-cols-2 gap-2">
      {STARTER_PROMPTS.map((prompt) => (
        <button
          key={prompt.label}
          type="button"
          onClick={() => onPick(prompt.text)}
          className="flex items-center gap-3 rounded-lg border border-border px-3 py-2.5 text-left transition-colors hover:bg-accent"
        >
          <prompt.icon className="h-4 w-4 shrink-0 text-primary" aria-hidden="true" />
          <span className="min-w-0">
            <span className="block text-sm font-medium">{prompt.label}</span>
            <span className="block truncate text-xs text-muted-foreground">{prompt.hint}</span>
          </span>
        </button>
      ))}
    </div>
  );
}

export interface WorkdirChooserProps {
  /** The chosen folder, or none for the conversation's own folder. */
  pendingWorkdir: string | null | undefined;
  conversations: readonly ConversationSummary[];
  onChoose: (path: string | null) => void;
}

export function WorkdirChooser({ pendingWorkdir, conversations, onChoose }: WorkdirChooserProps) {
  const menu = useContextMenu();
  const buttonRef = useRef<HTMLButtonElement>(null);
  const [picking, setPicking] = useState(false);
  const chosen = pendingWorkdir || null;
  const workspaces = useMemo(() => groupConversations(conversations).workspaces, [conversations]);

  const pick = async () => {
    setPicking(true);
    try {
      const path = await dialog.open({ directory: true, title: "选对话工作目录(创建后无法修改)" });
      if (typeof path === "string" && path !== "") onChoose(path);
    } catch (err) {
      console.error("[WorkdirChooser] 选择文件夹失败:", err);
    } finally {
      setPicking(false);
    }
  };

  const items: ContextMenuItem[] = [
    { icon: chosen === null ? Check : undefined, label: "对话目录(YQ 自动创建)", onClick: () => onChoose(null) },
    { icon: FolderOpen, label: "选系统文件夹...", disabled: picking, onClick: () => void pick() },
  ];
  if (workspaces.length > 0) {
    items.push({ kind: "separator" }, { label: "最近用过", disabled: true, onClick: () => undefined });
    for (const group of workspaces) {
      items.push({
        icon: group.workdirPath === chosen ? Check : Folder,
        label: group.displayName,
        title: group.workdirPath,
        onClick: () => onChoose(group.workdirPath),
      });
    }
  }
  if (chosen !== null && !workspaces.some((g) => g.workdirPath === chosen)) {
    items.push({ kind: "separator" }, { icon: Check, label: chosen, title: chosen, onClick: () => onChoose(chosen) });
  }

  return (
    <>
      <button
        ref={buttonRef}
        type="button"
        title={chosen ? `工作目录:${chosen}` : "工作目录"}
        aria-disabled={picking || undefined}
        aria-busy={picking || undefined}
        onClick={() => !picking && buttonRef.current && menu.openAnchored(buttonRef.current)}
        className="inline-flex max-w-full items-center gap-1.5 self-start rounded-md border border-border px-2.5 py-1 text-xs text-muted-foreground hover:bg-accent hover:text-foreground aria-disabled:cursor-wait aria-disabled:opacity-70"
      >
        <Folder className="h-3.5 w-3.5 shrink-0" aria-hidden="true" />
        <span>工作目录:</span>
        {/* The menu closes as the system's folder dialog opens: the wait shows here. */}
        <span className="truncate font-medium text-foreground">{picking ? "选择中..." : chosen ? folderBaseName(chosen) : "对话目录(默认)"}</span>
      </button>
      <ContextMenu state={menu.state} onClose={menu.close} width={300} items={items} />
    </>
  );
}

export interface NewChatPageProps extends WorkdirChooserProps {
  errorBanner: ReactNode;
  composer: ReactNode;
  onPickStarter: (text: string) => void;
}

export function NewChatPage({ errorBanner, composer, onPickStarter, ...chooser }: NewChatPageProps) {
  return (
    <div className="flex h-full min-h-0 flex-col">
      {errorBanner}
      <div className="flex min-h-0 flex-1 items-center justify-center overflow-y-auto px-4">
        <div className="flex w-full max-w-[672px] flex-col gap-4 py-8">
          <WorkdirChooser {...chooser} />
          {composer}
          <StarterPrompts onPick={onPickStarter} />
        </div>
      </div>
    </div>
  );
}
