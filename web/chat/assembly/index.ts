// Where the chat turns' features are wired: every module below registers, as it
// loads, its shared services, its tool rows or its hooks into the engine. The
// chat service loads this list before its first turn.
import "./current_time_tool";
import "./permission_services";
import "../../provision/runtime_manager";
import "./process_tools";
import "./mcp_services";
import "./task_tools";
import "./memory_services";
import "./skills_agents";
import "./prompt_hooks";
import "../../tools/files/register";
import "../../sidecar/register";
import "./web_tools";
import "./library_tools";
import "./office_tools";
