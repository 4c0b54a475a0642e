// The plan the model wrote in plan mode, waiting for the user's approval or revision notes.
import { ClipboardList, X } from "lucide-react";
import { lazy, Suspense, useState } from "react";
import type { PlanApprovalItem } from "../../engine/permissions";
import { Badge, Button } from "../../shell/kit";
import { InteractionCard } from "./card";

const MarkdownView = lazy(() => import("../markdown").then((m) => ({ default: m.MarkdownView })));

export function PlanApprovalCard({ item }: { item: PlanApprovalItem }) {
  const [revising, setRevising] = useState(false);
  const [feedback, setFeedback] = useState("");

  return (
    <InteractionCard
      label="计划审批"
      icon={<ClipboardList className="h-4 w-4" aria-hidden="true" />}
      header={
        <span className="flex flex-wrap items-center gap-2">
          <span className="font-medium">AI 已制定计划，等待你审批</span>
          <Badge label="规划模式" variant="info" />
        </span>
      }
    >
      <div data-testid="plan-body" className="max-h-[320px] overflow-y-auto text-xs">
        <Suspense fallback={<pre className="font-sans whitespace-pre-wrap">{item.plan}</pre>}>
          <MarkdownView source={item.plan} />
        </Suspense>
      </div>
      {revising ? (
        <div className="mt-2.5 border-t border-border pt-2.5">
          <div className="mb-1.5 flex items-start gap-2">
            <p className="flex-1 text-xs text-muted-foreground">说明需要修改的地方（可选），AI 会根据意见修订后重新提交：</p>
            <button
              type="button"
              title="取消修改"
              aria-label="取消修改"
              onClick={() => {
                setRevising(false);
                setFeedback("");
              }}
              className="rounded p-0.5 text-muted-foreground hover:bg-accent hover:text-accent-foreground"
            >
              <X className="h-3.5 w-3.5" aria-hidden="true" />
            </button>
          </div>
          <textarea
            autoFocus
            rows={3}
            value={feedback}
            placeholder="例：第 2 步请先备份原文件；方案 B 改用 Python 实现…"
            onChange={(event) => setFeedback(event.target.value)}
            className="w-full resize-none rounded-md border border-input bg-background px-2.5 py-1.5 text-sm text-foreground outline-none placeholder:text-muted-foreground focus:border-ring focus:ring-1 focus:ring-ring"
          />
          <div className="mt-2 flex justify-end">
            <Button variant="primary" onClick={() => item.reject(feedback.trim() || undefined)}>
              发送修改意见
            </Button>
          </div>
        </div>
      ) : (
        <div className="mt-2.5 flex justify-end gap-2">
          <Button onClick={() => setRevising(true)}>修改计划</Button>
          <Button variant="primary" onClick={() => item.approve()}>
            批准，开始执行
          </Button>
        </div>
      )}
    </InteractionCard>
  );
}
