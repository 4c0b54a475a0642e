#include "headless_commands.hpp"

#include "headless_page.hpp"

namespace kelvro {

using fw::ojson;

bool parse_headless_flag(HeadlessFlags& flags, const std::string& flag, const std::function<std::string()>& value) {
  (void)flags;
  (void)flag;
  (void)value;
  return false;
}

std::shared_ptr<fw::Window> install_headless_commands(fw::App& app, const HeadlessFlags& flags) {
  (void)flags;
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
    (void)app;
    return inner && inner(call);
  });
  return window;
}

}  // namespace kelvro
