/*
 * Lets the application run without a real window by giving it a virtual one and commands to
 * inspect and drive it. Installation wraps the app's existing command handler: a call is tried
 * against the names known here, then against the app's registered headless commands, and finally
 * goes to the wrapped handler. Events raised by the virtual window or by a simulated drag are
 * emitted through the app's window events.
 */
#include "headless_commands.hpp"

#include "headless_page.hpp"

#include <chrono>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace kelvro {

using fw::ojson;

namespace {
// Flags of the headless host that the services read as options ("--secrets-file F" becomes
// the option "secrets-file").
const char* const kValueFlags[] = {
    "--secrets-file",         "--updater-pubkey",          "--updater-endpoint",      "--http-test-ca",
    "--updater-install-path", "--plugin-install-limit",    "--runtime-install-limit", "--app-version",
    "--http-test-resolve",    "--sql-statement-budget-ms", "--office-unpack-limit",   "--mcp-line-cap",
    "--shell-output-cap",     "--http-save-limit",         "--http-save-idle-ms",     "--sql-length-limit",
    "--sidecar-line-cap"};
}  // namespace

// Calls `value` only after a match, so an unknown flag does not consume the argument that follows
// it. A repeated flag adds another entry.
bool parse_headless_flag(HeadlessFlags& flags, const std::string& flag, const std::function<std::string()>& value) {
  for (const char* f : kValueFlags) {
    if (flag == f) {
      flags.values.emplace_back(flag.substr(2), value());
      return true;
    }
  }
  return false;
}

namespace {

// Absent and null both mean "not given"; any other non-integer, such as 1.5, throws, and the
// handler turns that into a failure answer.
std::optional<int> int_arg(const ojson& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || it->is_null()) return std::nullopt;
  if (!it->is_number_integer()) throw std::runtime_error(std::string("`") + key + "` must be an integer");
  return static_cast<int>(it->get<std::int64_t>());
}

// headless_drag_drop {type, paths?, position?}: files dragged over and dropped on the window.
ojson drag_drop(fw::App& app, const ojson& args) {
  auto type = args.value("type", std::string());
  if (type != "enter" && type != "over" && type != "leave" && type != "drop")
    throw std::runtime_error("`type` must be \"enter\", \"over\", \"leave\" or \"drop\"");
  std::vector<std::string> paths;
  if (auto it = args.find("paths"); it != args.end() && it->is_array())
    for (const auto& p : *it)
      if (p.is_string()) paths.push_back(p.get<std::string>());
  int x = 0, y = 0;
  if (auto it = args.find("position"); it != args.end() && it->is_object()) {
    x = int_arg(*it, "x").value_or(0);
    y = int_arg(*it, "y").value_or(0);
  }
  // Only "enter" and "drop" carry paths in the payload; "over" and "leave" pass null even if the
  // caller sent some.
  bool with_paths = type == "enter" || type == "drop";
  // Must come before the emit, so the paths have been handled by the time a listener learns of the
  // drop.
  if (type == "drop") fw::allow_user_paths(app, paths);
  fw::window_events(app).emit(fw::kEventDragDrop, fw::drag_drop_payload(type, with_paths ? &paths : nullptr, x, y));
  return nullptr;
}

}  // namespace

std::shared_ptr<fw::Window> install_headless_commands(fw::App& app, const HeadlessFlags& flags) {
  (void)flags;  // already handed to the services as options
  // The app receives only a raw pointer below; the command handler's captured copy shares
  // ownership and keeps the window alive while that handler exists.
  auto window = std::make_shared<fw::VirtualWindow>(app.context().window);
  window->set_on_event(
      [&app](const std::string& event, const ojson& payload) { fw::window_events(app).emit(event, payload); });
  app.set_window(window.get());
  fw::window_created(app);
  // Taken before the replacement, otherwise the new handler would forward unknown calls to itself.
  auto inner = app.command_handler();
  app.set_command_handler([&app, window, inner](fw::HostCall& call) {
    // Replies exactly once, with the result or with the exception's text after the command name.
    // It returns true in both cases, so a failed command is not passed on to another handler.
    auto answer = [&](const std::function<ojson()>& fn) {
      try {
        call.reply(fw::Answer::success(fn()));
      } catch (const std::exception& e) {
        call.reply(fw::Answer::failure(call.name + ": " + e.what()));
      }
      return true;
    };
    if (call.name == "headless_window_state") {
      return answer([&] {
        auto s = window->state();
        ojson r = ojson::object();
        r["visible"] = s.visible;
        r["maximized"] = s.maximized;
        r["minimized"] = s.minimized;
        r["fullscreen"] = s.fullscreen;
        r["decorated"] = s.decorated;
        r["focused"] = s.focused;
        r["x"] = s.x;
        r["y"] = s.y;
        r["width"] = s.width;
        r["height"] = s.height;
        r["dragCount"] = window->drag_count();
        return r;
      });
    }
    if (call.name == "headless_window_set") {
      return answer([&] {
        // All four arguments are read before the call, so one of the wrong type leaves the
        // geometry untouched.
        window->set_geometry(int_arg(call.args, "x"), int_arg(call.args, "y"), int_arg(call.args, "width"),
                             int_arg(call.args, "height"));
        return ojson(nullptr);
      });
    }
    if (call.name == "headless_drag_drop") return answer([&] { return drag_drop(app, call.args); });
    // headless_hold_main_thread {ms, file}: keeps the main thread busy for `ms`, as a command
    // that computes for long would, after creating `file` (for the tests of how the host ends
    // meanwhile; the answer comes at the end).
    if (call.name == "headless_hold_main_thread") {
      return answer([&] {
        const int ms = int_arg(call.args, "ms").value_or(0);
        // The temporary stream closes at the end of this statement, so the file is written before
        // the wait begins.
        std::ofstream(call.args.value("file", std::string())).put('1');
        // A steady clock keeps the wait independent of changes to the system time. A missing `ms`
        // gives 0, and the loop ends at once.
        const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
        while (std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return ojson(nullptr);
      });
    }
    if (auto h = app.headless_command(call.name)) return h(call);
    // False when there was no earlier handler, which reports the call as not handled.
    return inner && inner(call);
  });
  return window;
}

}  // namespace kelvro
