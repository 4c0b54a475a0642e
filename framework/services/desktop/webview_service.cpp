// The webview service: the one webview of the window "main", which fills the window.
#include "desktop.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

namespace {

// Both handlers that need the window go through win(), so they share one error when it is missing.
class WebviewService : public CommandService {
 public:
  explicit WebviewService(App& app) : CommandService("webview"), app_(app) {
    on("get_all_webviews", [this](ServiceCall&) {
      ojson list = ojson::array();
      // Without a window the reply is an empty list, not an error.
      if (Window* w = app_.window()) list.push_back(ojson{{"label", w->label()}, {"windowLabel", w->label()}});
      return list;
    });
    on("webview_position", [this](ServiceCall&) {
      // Called only for its check, so the command fails when there is no window.
      win();
      return ojson{{"x", 0}, {"y", 0}};
    });
    on("webview_size", [this](ServiceCall&) {
      Window& w = win();
      auto s = w.state();
      double f = w.scale_factor();
      // Scaled by the window's factor, the fraction cut off: 1001 wide at 1.25 is 1251.25 and
      // gives 1251.
      return ojson{{"width", static_cast<int>(s.width * f)}, {"height", static_cast<int>(s.height * f)}};
    });
    on("internal_toggle_devtools", [this](ServiceCall&) {
      // For a window of another kind the cast yields null and nothing is toggled, yet the reply is
      // still null.
      if (auto* d = dynamic_cast<NativeDesktop*>(&win())) d->toggle_devtools();
      return ojson(nullptr);
    });
  }

 private:
  Window& win() {
    Window* w = app_.window();
    if (!w) throw ServiceError("webview not found");
    return *w;
  }
  App& app_;
};

}  // namespace

std::unique_ptr<Service> make_webview_service(App& app) { return std::make_unique<WebviewService>(app); }

}  // namespace kelvro::fw
