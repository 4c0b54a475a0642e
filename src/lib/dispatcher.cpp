/*
 * Looks a call up by name in a fixed table and runs the matching body, either at once on the
 * calling thread or as a coroutine on the runtime's executor. Both ways turn a returned value into
 * a success answer and a standard exception into a failure answer carrying its text, so command
 * bodies simply return or throw. The call is moved into an Invocation, which holds its arguments,
 * page and reply until the answer is sent.
 */
#include "dispatcher.hpp"

#include "file_history_export/file_history_export.hpp"
#include "kelvro/fw/log.hpp"
#include "lsp/lsp.hpp"
#include "marketplace_git/marketplace_git.hpp"
#include "mcp/mcp.hpp"
#include "os_commands.hpp"
#include "plugin_install/plugin_install.hpp"
#include "runtime/runtime.hpp"
#include "runtime_downloader/runtime_downloader.hpp"
#include "shell/shell.hpp"
#include "sidecar/sidecar.hpp"
#include "system_python/system_python.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>

namespace kelvro {

// A missing or non-string name makes arg() throw ArgError, which run_sync turns into the failure
// answer.
ojson greet(Invocation& inv) {
  auto name = inv.arg<std::string>("name");
  return "你好, " + name + "! 这是来自云雀阁AI 主机的问候。";
}

namespace {

// S and A fill in only the body pointer that fits the mode and leave the other null, so the mode
// must be checked before a body is called.
constexpr CommandInfo S(std::string_view n, SyncBody b) { return CommandInfo{n, CommandMode::Sync, b, nullptr}; }
constexpr CommandInfo A(std::string_view n, AsyncBody b) { return CommandInfo{n, CommandMode::Async, nullptr, b}; }

fw::Answer run_sync(Invocation& inv, SyncBody body) {
  try {
    return fw::Answer::success(body(inv));
  } catch (const ArgError& e) {
    return fw::Answer::failure(e.what());
  } catch (const CommandError& e) {
    // Argument and command errors are expected outcomes and are not logged. Their handlers must
    // stand before the std::exception one, which is a base of both and would otherwise log them as
    // unexpected.
    return fw::Answer::failure(e.what());
  } catch (const std::exception& e) {
    fw::log_line("[dispatcher] " + inv.name() + " failed unexpectedly: " + e.what());
    return fw::Answer::failure(e.what());
  }
}

// The invocation is taken by value so that the coroutine frame owns it; command_dispatcher returns
// while the body may still be running, and a reference to its local would dangle.
awaitable<void> run_async(Invocation inv, AsyncBody body) {
  fw::Answer answer;
  try {
    answer = fw::Answer::success(co_await body(inv));
  } catch (const ArgError& e) {
    answer = fw::Answer::failure(e.what());
  } catch (const CommandError& e) {
    answer = fw::Answer::failure(e.what());
  } catch (const std::exception& e) {
    fw::log_line("[dispatcher] " + inv.name() + " failed unexpectedly: " + e.what());
    answer = fw::Answer::failure(e.what());
  }
  // Success and the handled failures meet here, which keeps it to one reply per call.
  inv.reply(std::move(answer));
}

}  // namespace

const std::vector<CommandInfo>& command_table() {
  // Built on the first call and kept for the life of the process, so references to the table and
  // its entries stay valid.
  static const std::vector<CommandInfo> table = {
      S("greet", greet),
      S("open_path", open_path),
      S("reveal_in_folder", reveal_in_folder),
      S("workdir_allow_path", workdir_allow_path),
      S("check_uv_version", check_uv_version),
      S("resolve_runtime_locations", resolve_runtime_locations),
      A("system_python_probe", system_python_probe),
      A("download_runtime", download_runtime),
      A("install_pip_packages", install_pip_packages),
      A("marketplace_check_git", marketplace_check_git),
      A("marketplace_git_fetch", marketplace_git_fetch),
      A("plugin_download_and_install", plugin_download_and_install),
      A("sidecar_start", sidecar_start),
      A("sidecar_stop", sidecar_stop),
      A("sidecar_call", sidecar_call),
      A("sidecar_call_streaming", sidecar_call_streaming),
      A("sidecar_send_cancel", sidecar_send_cancel),
      A("sidecar_send_host_response", sidecar_send_host_response),
      A("sidecar_subscribe_host_requests", sidecar_subscribe_host_requests),
      A("mcp_spawn", mcp_spawn),
      A("mcp_write", mcp_write),
      A("mcp_get_stderr", mcp_get_stderr),
      A("mcp_close", mcp_close),
      A("lsp_start", lsp_start),
      A("lsp_send", lsp_send),
      A("lsp_stop", lsp_stop),
      A("shell_exec", shell_exec),
      A("shell_cancel", shell_cancel),
      A("shell_cleanup", shell_cleanup),
      A("file_history_export_bundle", file_history_export_bundle),
  };
  return table;
}

bool command_dispatcher(fw::App& app, fw::HostCall& call) {
  // Names are at most 31 characters; anything longer cannot match.
  if (call.name.size() > 31) return false;
  for (const auto& info : command_table()) {
    if (info.name != call.name) continue;
    if (info.mode == CommandMode::Sync) {
      // The call is moved from only after its name has matched; on a false return the caller still
      // has it intact and no reply has been sent.
      Invocation inv(app, std::move(call));
      auto answer = run_sync(inv, info.sync);
      inv.reply(std::move(answer));
    } else {
      // Returning true here means the call was accepted, not finished. The detached token discards
      // the coroutine's outcome, so run_async itself has to report errors through the reply.
      asio::co_spawn(fw::Runtime::get().executor(), run_async(Invocation(app, std::move(call)), info.async),
                     asio::detached);
    }
    return true;
  }
  return false;
}

}  // namespace kelvro
