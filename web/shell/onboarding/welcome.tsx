// The welcome dialog of a new user: what the program does, then the tour or not.
import { ArrowRight, Bird, BookOpen, MessageSquare, Puzzle, Zap, type LucideIcon } from "lucide-react";
import { useEffect, useRef } from "react";
import { createPortal } from "react-dom";
import { useModalFocus } from "../kit/modal_focus";
import { markTourSeen, markWelcomeSeen } from "../onboarding_flags";

export const WelcomeFeatures: readonly { title: string; hint: string; icon: LucideIcon }[] = [
  { title: "AI 对话", hint: "Agent 在你选的项目目录里直接读写文件、跑命令", icon: MessageSquare },
  { title: "资料库", hint: "PDF / Word / Markdown 入库后 RAG 自动检索", icon: BookOpen },
  { title: "Skills", hint: "斜杠触发预设流程：/verify / /commit / /summarize", icon: Zap },
  { title: "Plugin Marketplace", hint: "装额外的 LSP / MCP / Skill 扩展能力", icon: Puzzle },
];

export interface OnboardingWelcomeProps {
  onClose: () => void;
  onStartTour: () => void;
}

/** Neither Escape nor a click beside the panel closes it: one of its two buttons does. */
export function OnboardingWelcome({ onClose, onStartTour }: OnboardingWelcomeProps) {
  const panel = useRef<HTMLDivElement>(null);
  useModalFocus(panel, true, { onEscape: () => undefined });
  useEffect(() => panel.current?.focus(), []);
  const skip = () => {
    markWelcomeSeen();
    markTourSeen();
    onClose();
  };
  const start = () => {
    markWelcomeSeen();
    onStartTour();
    onClose();
  };
  return createPortal(
    <div data-testid="onboarding-welcome" className="fixed inset-0 z-[1100] flex items-center justify-center bg-black/55 p-4">
      <div
        ref={panel}
        role="dialog"
        aria-modal="true"
        aria-labelledby="onboarding-welcome-title"
        tabIndex={-1}
        className="w-full max-w-[32rem] rounded-xl border border-border bg-popover p-6 text-popover-foreground shadow-2xl outline-none"
      >
        <div className="flex flex-col items-center text-center">
          <div className="flex h-14 w-14 items-center justify-center rounded-2xl bg-gradient-to-br from-sky-400 to-indigo-500 text-white shadow-md">
            <Bird className="h-8 w-8" aria-hidden="true" />
          </div>
          <h2 id="onboarding-welcome-title" className="mt-4 text-xl font-semibold">
            欢迎使用云雀阁AI
          </h2>
          <p className="mt-2 text-sm text-muted-foreground">一个跑在你本地的 AI 助手 + 知识库 + 工具沙箱。</p>
          <p className="text-sm text-muted-foreground">数据本地优先，云只做必要服务。</p>
        </div>
        <ul className="mt-5 grid grid-cols-2 gap-3">
          {WelcomeFeatures.map(({ title, hint, icon: Icon }) => (
            <li key={title} className="rounded-lg border border-border bg-card p-3">
              <div className="flex items-center gap-2 text-sm font-medium">
                <Icon className="h-4 w-4 text-primary" aria-hidden="true" />
                {title}
              </div>
              <p className="mt-1 text-xs leading-relaxed text-muted-foreground">{hint}</p>
            </li>
          ))}
        </ul>
        <div className="mt-6 flex items-center justify-between">
          <button type="button" onClick={skip} className="rounded px-2 py-1 text-sm text-muted-foreground hover:text-foreground">
            跳过引导
          </button>
          <button
            type="button"
            onClick={start}
            className="inline-flex items-center gap-1.5 rounded-md bg-primary px-4 py-2 text-sm font-medium text-primary-foreground hover:bg-primary/90"
          >
            开始体验
            <ArrowRight className="h-4 w-4" aria-hidden="true" />
          </button>
        </div>
      </div>
    </div>,
    document.body,
  );
}
