// The "Agents" section of the settings page: the sub-agent definitions (built-in and
// the user's files in kelvro/agents) and, below them, the background tasks, newest
// first, live, each open one with a cancel button. Opening the section puts back the
// tasks stored before a restart when no turn has done so yet.
import { Bot, X } from "lucide-react";
import { useEffect, useState } from "react";
import { runOneTimeLoad } from "../../engine/shared_services";
import { Badge, SettingsCard, type BadgeVariant } from "../../shell/kit/settings_primitives";
import { toast } from "../../shell/kit/toast";
import { elapsedSeconds, type AsyncAgentStatus, type AsyncAgentTask } from "../../tools/background";
import type { AgentDefinition } from "../../tools/agents";
import { agentsFolder } from "../../tools/skills";
import { errorMessage } from "../open_folder";
import { getAgentRegistry, reloadUserAgents } from "../assembly/skills_agents";
import { getAsyncAgentTaskList } from "../assembly/task_tools";
import { FolderButton, ReloadButton, useReload } from "./skill_agent_controls";

const STATUS_BADGE: Partial<Record<AsyncAgentStatus, BadgeVariant>> = {
  running: "info",
  completed: "success",
  failed: "error",
  cancelled: "warning",
};

function DefinitionRow({ agent }: { agent: AgentDefinition }) {
  return (
    <li data-agent-name={agent.name} className="rounded-md border border-border px-3 py-2">
      <div className="flex items-center gap-2">
        <span className="font-mono text-sm font-semibold">{agent.name}</span>
        {agent.source === "builtIn" ? <Badge label="内置" /> : <Badge label="user" variant="info" />}
        {agent.model && <Badge label={agent.model} />}
      </div>
      <div className="mt-0.5 text-xs text-muted-foreground">{agent.description}</div>
      {agent.allowedTools && agent.allowedTools.length > 0 && (
        <div className="mt-1 truncate font-mono text-[11px] text-muted-foreground">allow: {agent.allowedTools.join(", ")}</div>
      )}
    </li>
  );
}

function TaskRow({ task, now, onCancel }: { task: AsyncAgentTask; now: number; onCancel: (id: string) => void }) {
  const finished = task.status === "completed" || task.status === "failed" || task.status === "cancelled";
  const detail = task.error || task.output;
  return (
    <li data-task-id={task.id} className="rounded-md border border-border px-3 py-2">
      <div className="flex items-center gap-2">
        <span className="font-mono text-xs">{task.agentType}</span>
        <Badge label={task.status} variant={STATUS_BADGE[task.status] ?? "neutral"} />
        <span className="ml-auto font-mono text-[11px] text-muted-foreground" data-testid="task-stats">
          {`${elapsedSeconds(task, now)}s · ${task.toolCallCount} tool · in/out ${task.inputTokens}/${task.outputTokens}`}
        </span>
        {task.status === "running" && (
          <button
            type="button"
            title="取消"
            aria-label="取消"
            onClick={() => onCancel(task.id)}
            className="inline-flex h-5 w-5 items-center justify-center rounded hover:bg-accent"
          >
            <X className="h-3.5 w-3.5" aria-hidden="true" />
          </button>
        )}
      </div>
      <div className="mt-0.5 truncate text-xs text-muted-foreground">{task.description}</div>
      {finished && detail && (
        <details className="mt-1">
          <summary className="cursor-pointer text-xs text-primary">{task.status === "completed" ? "查看 output" : "查看 error"}</summary>
          <pre className="mt-1 max-h-40 overflow-auto whitespace-pre-wrap rounded bg-muted px-2 py-1 font-mono text-[11px]">
            {task.error || task.output || "(空)"}
          </pre>
        </details>
      )}
    </li>
  );
}

function useTasks(): [AsyncAgentTask[], number] {
  const [list] = useState(getAsyncAgentTaskList);
  const [tasks, setTasks] = useState<AsyncAgentTask[]>(() => list.list());
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => list.subscribe(setTasks), [list]);
  const open = tasks.some((t) => t.status === "running");
  useEffect(() => {
    if (!open) return;
    const timer = setInterval(() => setNow(Date.now()), 1000);
    return () => clearInterval(timer);
  }, [open]);
  return [tasks, Math.max(now, ...tasks.map((t) => t.endedAt ?? t.startedAt ?? 0))];
}

export function AgentsSettings() {
  const [agents, setAgents] = useState<AgentDefinition[]>([]);
  const [tasks, now] = useTasks();
  const [busy, reload] = useReload(async () => {
    await reloadUserAgents();
    setAgents((await getAgentRegistry()).listAll());
  });
  useEffect(() => {
    // After a restart the stored tasks come back the first time they are needed: here, or at the first turn.
    void runOneTimeLoad("backgroundTasks");
    let live = true;
    getAgentRegistry()
      .then((registry) => live && setAgents(registry.listAll()))
      .catch((err: unknown) => toast.error(`读取 agent 定义失败：${errorMessage(err)}`));
    return () => {
      live = false;
    };
  }, []);

  return (
    <SettingsCard
      icon={<Bot className="h-4 w-4" aria-hidden="true" />}
      title="Agents"
      subtitle="子 agent 定义(内置 + 用户在 kelvro/agents/*.md 自建)"
      trailing={
        <>
          <FolderButton label="打开 agents 文件夹" folder={agentsFolder} />
          <ReloadButton busy={busy} onClick={reload} />
        </>
      }
    >
      <ul className="flex flex-col gap-2 py-3" aria-label="子 agent 定义">
        {agents.map((agent) => (
          <DefinitionRow key={agent.name} agent={agent} />
        ))}
      </ul>
      <section className="border-t border-border py-3" aria-label="后台任务">
        <h3 className="text-sm font-medium">{`后台任务 · ${tasks.length}`}</h3>
        {tasks.length === 0 ? (
          <p className="mt-2 text-xs text-muted-foreground">还没有后台任务。AI 调 agent 工具 + run_in_background=true 时显示在这里。</p>
        ) : (
          <ul className="mt-2 flex flex-col gap-2">
            {[...tasks].reverse().map((task) => (
              <TaskRow key={task.id} task={task} now={now} onCancel={(id) => getAsyncAgentTaskList().cancel(id)} />
            ))}
          </ul>
        )}
      </section>
    </SettingsCard>
  );
}
