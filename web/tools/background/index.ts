// The background sub-agent tasks: the process's list, the dashboard and the monitor.
import type { AsyncAgentTaskList } from "./async_agent_task_list";

export {
  ASYNC_AGENT_STATUSES,
  AsyncAgentTaskList,
  CANCELLED_BY_USER_TEXT,
  elapsedSeconds,
  INTERRUPTED_TEXT,
  isFinished,
  type AsyncAgentStatus,
  type AsyncAgentTask,
  type AsyncAgentTaskListener,
  type AsyncAgentTaskRecord,
} from "./async_agent_task_list";
export {
  createMonitorTool,
  createTaskOutputTool,
  MONITOR_DEFAULT_TIMEOUT_MS,
  MONITOR_MAX_TIMEOUT_MS,
  MONITOR_POLL_MS,
  monitorSummary,
  taskDashboard,
} from "./background_tools";

declare module "../../engine/shared_services" {
  interface SharedServiceTypes {
    /** The background sub-agent tasks of the process. */
    asyncAgentTaskList: AsyncAgentTaskList;
  }
}
