// The window-state service: puts the window's saved size, position, maximized, decorations
// and full-screen state back when the window is created (never its visibility: the front end
// shows the window), follows the window in memory while it moves and resizes, and writes
// ".window-state.json" in the configuration folder when the application exits.
//
// The file holds one object per window label:
//   {"main": {"width": 1280, "height": 800, "x": 10, "y": 20, "maximized": false,
//             "visible": true, "decorated": false, "fullscreen": false}}
// in logical pixels. A file that cannot be read is left alone and the window keeps its
// configured size.
#include "desktop.hpp"
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"
#include "kelvro/json_limits.hpp"

#include <unistd.h>
#include <fstream>
#include <sstream>

namespace kelvro::fw {

namespace {

constexpr const char* kFileName = ".window-state.json";
namespace stdfs = std::filesystem;

std::optional<int> int_field(const ojson& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number_integer()) return std::nullopt;
  auto v = it->get<std::int64_t>();
  if (v < -1000000 || v > 1000000) return std::nullopt;
  return static_cast<int>(v);
}

bool bool_field(const ojson& o, const char* key, bool dflt) {
  auto it = o.find(key);
  return it != o.end() && it->is_boolean() ? it->get<bool>() : dflt;
}

SavedWindowState from_json(const ojson& o) {
  SavedWindowState s;
  s.width = int_field(o, "width");
  s.height = int_field(o, "height");
  if (s.width && *s.width <= 0) s.width.reset();
  if (s.height && *s.height <= 0) s.height.reset();
  if (!s.width || !s.height) s.width.reset(), s.height.reset();
  s.x = int_field(o, "x");
  s.y = int_field(o, "y");
  if (!s.x || !s.y) s.x.reset(), s.y.reset();
  s.maximized = bool_field(o, "maximized", false);
  s.visible = bool_field(o, "visible", false);
  s.decorated = bool_field(o, "decorated", false);
  s.fullscreen = bool_field(o, "fullscreen", false);
  return s;
}

ojson to_json(const SavedWindowState& s) {
  ojson o = ojson::object();
  if (s.width && s.height) {
    o["width"] = *s.width;
    o["height"] = *s.height;
  }
  if (s.x && s.y) {
    o["x"] = *s.x;
    o["y"] = *s.y;
  }
  o["maximized"] = s.maximized;
  o["visible"] = s.visible;
  o["decorated"] = s.decorated;
  o["fullscreen"] = s.fullscreen;
  return o;
}

class WindowStateService : public CommandService {
 public:
  explicit WindowStateService(App& app) : CommandService("window-state"), app_(app) {
    if (auto dir = app.paths().app_config_dir()) file_ = *dir / kFileName;
    hub_id_ = window_events(app).subscribe([this](const std::string& event, const ojson&) {
      if (event == kEventResize || event == kEventMove || event == kEventWindowState) track();
    });
    app.on_exit([this] { save(kStateAll); });

    on("filename", [](ServiceCall&) { return ojson(kFileName); });
    on("restore_state", [this](ServiceCall& c) {
      auto label = opt_str_arg(c, "label").value_or("main");
      restore(label, flags_arg(c));
      return ojson(nullptr);
    });
    on("save_window_state", [this](ServiceCall& c) {
      save(flags_arg(c));
      return ojson(nullptr);
    });
  }
  ~WindowStateService() override { window_events(app_).unsubscribe(hub_id_); }

 private:
  static unsigned flags_arg(const ServiceCall& c) {
    auto it = c.args.find("flags");
    if (it == c.args.end() || it->is_null()) return kStateAll;
    if (!it->is_number_unsigned() && !(it->is_number_integer() && it->get<std::int64_t>() >= 0))
      throw ServiceError("invalid args for command " + c.command + ": `flags` must be a non-negative integer");
    return static_cast<unsigned>(it->get<std::uint64_t>()) & kStateAll;
  }

  // The saved state of every window, read from the file once.
  void load_once() REQUIRES(mu_) {
    if (loaded_) return;
    loaded_ = true;
    if (file_.empty()) return;
    std::ifstream in(file_);
    if (!in) return;
    std::stringstream ss;
    ss << in.rdbuf();
    auto doc = kelvro::parse_json_limited_or_discarded(ss.str());
    if (!doc.is_object()) {
      log_line("[window-state] ignoring " + file_.string() + ": not a JSON object");
      return;
    }
    for (auto& [label, v] : doc.items())
      if (v.is_object()) saved_[label] = from_json(v);
    on_disk_ = saved_;
  }

  void restore(const std::string& label, unsigned flags) {
    Lock lk(mu_);
    load_once();
    Window* w = app_.window();
    if (!w || w->label() != label) return;
    auto it = saved_.find(label);
    if (it != saved_.end()) {
      if (auto* r = dynamic_cast<RestorableWindow*>(w)) {
        r->restore_state(it->second, flags & ~kStateVisible);
        const auto& s = it->second;
        log_line("[window-state] restored " + label + ": " +
                 (s.width ? std::to_string(*s.width) + "x" + std::to_string(*s.height) : std::string("default size")) +
                 (s.x ? " at " + std::to_string(*s.x) + "," + std::to_string(*s.y) : std::string()) +
                 (s.maximized ? " maximized" : ""));
      }
    }
    tracking_ = true;
  }

  // Follows the window: size and position only while it is neither maximized, minimized nor
  // full screen, so that a restored window gets its normal geometry back.
  void track() {
    Lock lk(mu_);
    Window* w = app_.window();
    if (!w || !tracking_) return;
    auto st = w->state();
    auto& s = saved_[w->label()];
    if (!st.maximized && !st.minimized && !st.fullscreen && st.width > 0 && st.height > 0) {
      s.width = st.width;
      s.height = st.height;
      if (st.visible) {
        s.x = st.x;
        s.y = st.y;
      }
    }
    s.maximized = st.maximized;
    s.fullscreen = st.fullscreen;
    s.visible = st.visible;
    s.decorated = st.decorated;
  }

  // Writes the parts named by `flags`; the other parts keep what the file had.
  void save(unsigned flags) {
    track();
    Lock lk(mu_);
    if (file_.empty()) return;
    load_once();
    if (saved_.empty() && on_disk_.empty()) return;
    auto out = on_disk_;
    for (const auto& [label, s] : saved_) {
      auto& d = out[label];
      if (flags & kStateSize) d.width = s.width, d.height = s.height;
      if (flags & kStatePosition) d.x = s.x, d.y = s.y;
      if (flags & kStateMaximized) d.maximized = s.maximized;
      if (flags & kStateVisible) d.visible = s.visible;
      if (flags & kStateDecorations) d.decorated = s.decorated;
      if (flags & kStateFullscreen) d.fullscreen = s.fullscreen;
    }
    ojson doc = ojson::object();
    for (const auto& [label, s] : out) doc[label] = to_json(s);
    // Written beside the file and renamed over it, so a crash never leaves half a file.
    std::error_code ec;
    stdfs::create_directories(file_.parent_path(), ec);
    auto tmp = file_;
    tmp += ".tmp-" + std::to_string(::getpid());
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << doc.dump(2) << '\n';
      if (!f.flush()) {
        log_line("[window-state] cannot write " + tmp.string());
        stdfs::remove(tmp, ec);
        return;
      }
    }
    stdfs::rename(tmp, file_, ec);
    if (ec) {
      log_line("[window-state] cannot replace " + file_.string() + ": " + ec.message());
      stdfs::remove(tmp, ec);
      return;
    }
    on_disk_ = out;
    log_line("[window-state] saved " + file_.string());
  }

  App& app_;
  stdfs::path file_;
  std::uint64_t hub_id_ = 0;
  // Recursive: restoring the window's state may report its new geometry to track() at once.
  RecursiveMutex mu_;
  bool loaded_ GUARDED_BY(mu_) = false;
  bool tracking_ GUARDED_BY(mu_) = false;
  std::map<std::string, SavedWindowState> saved_ GUARDED_BY(mu_);
  std::map<std::string, SavedWindowState> on_disk_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Service> make_window_state_service(App& app) { return std::make_unique<WindowStateService>(app); }

}  // namespace kelvro::fw
