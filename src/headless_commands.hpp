#pragma once
// Commands and flags that only the headless host has: its virtual window's state, and the
// test seams of the services.
#include "kelvro/fw/app.hpp"

#include <functional>
#include <memory>
#include <string>

namespace kelvro {

struct HeadlessFlags {
  std::vector<std::pair<std::string, std::string>> values;  // flag name -> value, for services
};

// Reads one headless-only flag (e.g. "--secrets-file F"); false when the flag is unknown.
bool parse_headless_flag(HeadlessFlags& flags, const std::string& flag, const std::function<std::string()>& value);

// Creates the virtual window and puts the headless-only commands in front of the dispatcher:
//   headless_window_state   the virtual window's state {visible, maximized, minimized, ...}
std::shared_ptr<fw::Window> install_headless_commands(fw::App& app, const HeadlessFlags& flags);

}  // namespace kelvro
