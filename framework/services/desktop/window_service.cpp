/*
 * Answers the page's window commands by passing them to the application's one window. Actions
 * reply null once the call returns, while queries read a fresh state on every call, since nothing
 * is cached here. Commands that touch the window first go through one lookup that throws when
 * there is none; a few others answer from the application's context or with a constant, and so
 * work without a window.
 */
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

namespace {

// The window commands of the page. Hiding the window or changing its size, position or
// decorations is not granted, so none of those is offered here.
class WindowService : public CommandService {
 public:
  explicit WindowService(App& app) : CommandService("window"), app_(app) {
    on("show", [this](ServiceCall&) {
      win().show();
      return ojson(nullptr);
    });
    on("minimize", [this](ServiceCall&) {
      win().minimize();
      return ojson(nullptr);
    });
    on("toggle_maximize", [this](ServiceCall&) {
      win().toggle_maximize();
      return ojson(nullptr);
    });
    on("internal_toggle_maximize", [this](ServiceCall&) {
      win().toggle_maximize();
      return ojson(nullptr);
    });
    on("close", [this](ServiceCall&) {
      win().close();
      return ojson(nullptr);
    });
    on("start_dragging", [this](ServiceCall&) {
      win().start_dragging();
      return ojson(nullptr);
    });
    on("is_maximized", [this](ServiceCall&) { return ojson(win().state().maximized); });
    on("is_minimized", [this](ServiceCall&) { return ojson(win().state().minimized); });
    on("is_visible", [this](ServiceCall&) { return ojson(win().state().visible); });
    on("is_fullscreen", [this](ServiceCall&) { return ojson(win().state().fullscreen); });
    on("is_decorated", [this](ServiceCall&) { return ojson(win().state().decorated); });
    on("is_focused", [this](ServiceCall&) { return ojson(win().state().focused); });
    // This and the next three come from the application's context, not from the live window, so
    // they never throw "window not found".
    on("is_resizable", [this](ServiceCall&) { return ojson(app_.context().window.resizable); });
    on("is_maximizable", [this](ServiceCall&) { return ojson(app_.context().window.maximizable); });
    on("is_minimizable", [this](ServiceCall&) { return ojson(app_.context().window.minimizable); });
    on("is_closable", [this](ServiceCall&) { return ojson(app_.context().window.closable); });
    on("is_always_on_top", [](ServiceCall&) { return ojson(false); });
    on("is_enabled", [](ServiceCall&) { return ojson(true); });
    on("title", [this](ServiceCall&) { return ojson(win().title()); });
    on("scale_factor", [this](ServiceCall&) { return ojson(win().scale_factor()); });
    // Inner and outer size share one calculation, so the page sees no difference between them; the
    // two positions below are alike in this.
    on("inner_size", [this](ServiceCall&) { return size(); });
    on("outer_size", [this](ServiceCall&) { return size(); });
    on("inner_position", [this](ServiceCall&) { return position(); });
    on("outer_position", [this](ServiceCall&) { return position(); });
    // Replies with bare labels, and throws rather than returning an empty list when there is no
    // window.
    on("get_all_windows", [this](ServiceCall&) { return ojson::array({win().label()}); });
    on("theme", [](ServiceCall&) { return ojson("light"); });
  }

 private:
  // Looks the window up on each call instead of keeping a pointer, so a window that is gone turns
  // into an error reply.
  Window& win() {
    Window* w = app_.window();
    if (!w) throw ServiceError("window not found");
    return *w;
  }
  ojson size() {
    auto s = win().state();
    double f = win().scale_factor();
    // The cast cuts the fraction off: 1001 by 801 at 1.5 is 1501.5 by 1201.5 and gives 1501 by
    // 1201.
    return ojson{{"width", static_cast<int>(s.width * f)}, {"height", static_cast<int>(s.height * f)}};
  }
  ojson position() {
    auto s = win().state();
    double f = win().scale_factor();
    // Cutting off moves negative coordinates towards zero: -5 at 1.5 is -7.5 and gives -7.
    return ojson{{"x", static_cast<int>(s.x * f)}, {"y", static_cast<int>(s.y * f)}};
  }
  App& app_;
};

}  // namespace

std::unique_ptr<Service> make_window_service(App& app) { return std::make_unique<WindowService>(app); }

}  // namespace kelvro::fw
