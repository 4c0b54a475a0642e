#pragma once
// What the window hosts and the desktop-facing services share beyond the Window interface:
//   - WindowEventHub: the host reports what happens to the window (resized, moved, focus,
//     files dragged over it); the event service forwards it to the page's listeners and the
//     window-state service follows the window with it.
//   - RestorableWindow: a window whose saved size, position and state can be put back.
//   - NativeDesktop: file and message dialogs (and the inspector) that only a real window
//     host can show.
// Everything here is inline so that a host can use it without linking the services.
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/log.hpp"

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::fw {

// Names of the window events the page can listen to.
inline constexpr const char* kEventResize = "kelvro://resize";             // {width, height} physical px
inline constexpr const char* kEventMove = "kelvro://move";                 // {x, y} physical px
inline constexpr const char* kEventFocus = "kelvro://focus";               // null
inline constexpr const char* kEventBlur = "kelvro://blur";                 // null
inline constexpr const char* kEventDragDrop = "kelvro://drag-drop";        // {type, paths?, position}
inline constexpr const char* kEventWindowState = "kelvro://window-state";  // {maximized, minimized, fullscreen}

class WindowEventHub {
 public:
  using Listener = std::function<void(const std::string& event, const ojson& payload)>;

  std::uint64_t subscribe(Listener l) {
    Lock lk(mu_);
    auto id = ++next_;
    listeners_[id] = std::make_shared<Listener>(std::move(l));
    return id;
  }
  void unsubscribe(std::uint64_t id) {
    Lock lk(mu_);
    listeners_.erase(id);
  }
  // Calls every listener in subscription order; a listener may subscribe or unsubscribe.
  void emit(const std::string& event, const ojson& payload) {
    std::vector<std::shared_ptr<Listener>> ls;
    {
      Lock lk(mu_);
      for (auto& [id, l] : listeners_) ls.push_back(l);
    }
    for (auto& l : ls) {
      try {
        (*l)(event, payload);
      } catch (const std::exception& e) {
        log_line(std::string("[event] listener of ") + event + " failed: " + e.what());
      }
    }
  }

 private:
  Mutex mu_;
  std::uint64_t next_ GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, std::shared_ptr<Listener>> listeners_ GUARDED_BY(mu_);
};

// The application's hub, created on first use.
inline WindowEventHub& window_events(App& app) {
  static Mutex create_mu;
  Lock lk(create_mu);
  try {
    return app.state<WindowEventHub>();
  } catch (const std::logic_error&) {
    app.manage(std::make_shared<WindowEventHub>());
    return app.state<WindowEventHub>();
  }
}

// The window-state flags: which parts of the state are saved and restored.
enum WindowStateFlag : unsigned {
  kStateSize = 1,
  kStatePosition = 2,
  kStateMaximized = 4,
  kStateVisible = 8,
  kStateDecorations = 16,
  kStateFullscreen = 32,
  kStateAll = 63,
};

// The saved state of one window, in logical pixels (the units the window system takes).
struct SavedWindowState {
  std::optional<int> width, height;
  std::optional<int> x, y;
  bool maximized = false, visible = false, decorated = false, fullscreen = false;
};

// A window whose saved state can be put back. Visibility is never part of a restore: only the
// front end shows the window.
class RestorableWindow {
 public:
  virtual ~RestorableWindow() = default;
  // Applies the parts of `s` that `flags` names (kStateVisible is ignored). Called on the
  // event-loop thread, before the window is shown when it is being created.
  virtual void restore_state(const SavedWindowState& s, unsigned flags) = 0;
};

// Called by a host once its window exists (hidden): the window-state service puts the saved
// state back.
inline void window_created(App& app) {
  Service* s = app.service("window-state");
  if (!s) return;
  ojson args = ojson::object();
  args["label"] = app.window() ? app.window()->label() : "main";
  args["flags"] = static_cast<unsigned>(kStateAll & ~kStateVisible);
  s->call(ServiceCall{"restore_state", std::move(args), nullptr, &app, [](Answer a) {
                        if (!a.ok) log_line("[window-state] restore failed: " + a.error);
                      }});
}

// Paths the user picked in a dialog or dropped on the window join the file-system scope:
// files alone, folders with everything below them. `Auto` decides by what is on disk.
enum class UserPathKind { Auto, File, Directory };
inline void allow_user_paths(App& app, const std::vector<std::string>& paths, UserPathKind kind = UserPathKind::Auto) {
  namespace stdfs = std::filesystem;
  for (const auto& p : paths) {
    try {
      std::error_code ec;
      bool dir = kind == UserPathKind::Directory || (kind == UserPathKind::Auto && stdfs::is_directory(p, ec));
      if (dir)
        app.fs_scope().allow_directory(p);
      else
        app.fs_scope().allow_file(p);
    } catch (const std::exception& e) {
      log_line(std::string("[fs] cannot add a path to the scope: ") + e.what());
    }
  }
}

// The payload of one drag-and-drop event; `paths` only for "enter" and "drop".
inline ojson drag_drop_payload(const std::string& type, const std::vector<std::string>* paths, int x, int y) {
  ojson p = ojson::object();
  p["type"] = type;
  if (paths) {
    ojson arr = ojson::array();
    for (const auto& s : *paths) arr.push_back(s);
    p["paths"] = std::move(arr);
  }
  p["position"] = ojson{{"x", x}, {"y", y}};
  return p;
}

// A file or folder dialog as the dialog service asks for it.
struct FileDialogRequest {
  enum Kind { Open, Save } kind = Open;
  bool multiple = false;
  bool directory = false;
  std::string title;
  std::optional<std::string> default_path;
  struct Filter {
    std::string name;
    std::vector<std::string> extensions;  // without the dot; "*" for every file
  };
  std::vector<Filter> filters;
};

// A message box: an information text with OK, or a question with OK and Cancel.
struct MessageDialogRequest {
  std::string title;
  std::string message;
  std::string kind = "info";  // "info" | "warning" | "error"
  bool with_cancel = false;
  std::string ok_label;  // empty: the toolkit's default
  std::string cancel_label;
};

// What only a host with a real window offers. Each dialog answers once, on the event-loop
// thread.
class NativeDesktop {
 public:
  virtual ~NativeDesktop() = default;
  // nullopt when the user cancelled; otherwise the chosen absolute paths (one for a save).
  virtual void file_dialog(const FileDialogRequest& req,
                           std::function<void(std::optional<std::vector<std::string>>)> done) = 0;
  // true when the user confirmed.
  virtual void message_dialog(const MessageDialogRequest& req, std::function<void(bool)> done) = 0;
  virtual void toggle_devtools() {}
};

}  // namespace kelvro::fw
