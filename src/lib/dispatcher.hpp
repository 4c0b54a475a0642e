#pragma once
// The single handler of the host's 30 commands. Six run inline on the event-loop thread; the
// other 24 run as tasks on the asynchronous runtime, so the event loop never waits for them.
#include "command.hpp"

#include <string_view>
#include <vector>

namespace kelvro {

enum class CommandMode { Sync, Async };

struct CommandInfo {
  std::string_view name;
  CommandMode mode;
  SyncBody sync = nullptr;
  AsyncBody async = nullptr;
};

// The 30 commands in table order.
const std::vector<CommandInfo>& command_table();

// Handles one call; false for a name that is not one of the 30 (matched exactly).
bool command_dispatcher(fw::App& app, fw::HostCall& call);

// `greet`: one sentence that greets the given name.
ojson greet(Invocation& inv);

}  // namespace kelvro
