#include "headless_commands.hpp"

#include "headless_page.hpp"

namespace kelvro {

using fw::ojson;

namespace {
// Flags of the headless host that the services read as options ("--secrets-file F" becomes
// the option "secrets-file").
const char* const kValueFlags[] = {"--secrets-file", "--updater-pubkey", "--updater-endpoint", "--http-test-ca"};
}  // namespace

bool parse_headless_flag(HeadlessFlags& flags, const std::string& flag, const std::function<std::string()>& value) {
  for (const char* f : kValueFlags) {
    if (flag == f) {
      flags.values.emplace_back(flag.substr(2), value());
      return true;
    }
  }
  return false;
}

std::shared_ptr<fw::Window> install_headless_commands(fw::App& app, const HeadlessFlags& flags) {
  (void)flags;  // already handed to the services as options
  auto window = std::make_shared<fw::VirtualWindow>(app.context().window);
  app.set_window(window.get());
  auto inner = app.command_handler();
  app.set_command_handler([&app, window, inner](fw::HostCall& call) {
    if (call.name == "headless_window_state") {
      auto s = window->state();
      ojson r = ojson::object();
      r["visible"] = s.visible;
      r["maximized"] = s.maximized;
      r["minimized"] = s.minimized;
      r["fullscreen"] = s.fullscreen;
      r["decorated"] = s.decorated;
      r["width"] = s.width;
      r["height"] = s.height;
      r["dragCount"] = window->drag_count();
      call.reply(fw::Answer::success(r));
      return true;
    }
    if (auto h = app.headless_command(call.name)) return h(call);
    return inner && inner(call);
  });
  return window;
}

}  // namespace kelvro
