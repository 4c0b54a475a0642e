#pragma once
// What every host of the application does, whatever carries its pages (a webview in a window,
// a browser over a loopback WebSocket): it takes the application's event loop, serves the
// embedded front end, routes its pages' frames, answers the page's ask for a drawing page, and
// ends on a stop request.
#include "kelvro/fw/app.hpp"

#include "forced_stop.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace kelvro::fw {

// One file of the front end as a host hands it to its page.
struct ServedAsset {
  std::string body;
  std::string content_type;
};

class HostBase {
 public:
  // `log_prefix`: how the host names itself in the log ("[window]", "[headless]").
  HostBase(App& app, std::string log_prefix) : app_(app), log_prefix_(std::move(log_prefix)) {}
  HostBase(const HostBase&) = delete;
  HostBase& operator=(const HostBase&) = delete;

  // The file of the front end at a URL path ("/" and "" name the index); nullopt when there is
  // none. The page's content security policy goes with every file (`csp`).
  std::optional<ServedAsset> asset(std::string path) const;
  const std::string& csp() const { return app_.context().csp; }

 protected:
  // Work the application posts runs through `post` on the host's event loop, in order; `quit`
  // ends that loop.
  void take_event_loop(std::function<void(std::function<void()>)> post, std::function<void()> quit);

  // A frame from one of the host's pages. Call on the event loop's thread.
  void route_page_frame(const PagePtr& page, const std::string& text) { route_frame(app_, page, text); }

  // The page asks for its drawing page before each diagram (web/platform/diagram_view.ts);
  // `fresh`: the one open first is to be ended. `open` answers the name of the channel to the
  // drawing page, or nullopt when the host keeps none: the page then draws its diagrams itself.
  using DrawingViewOpener = std::function<std::optional<std::string>(bool fresh)>;
  void take_diagram_view_command(DrawingViewOpener open);

  // From here on, SIGTERM and SIGINT are stop requests: each asks the event loop to end through
  // `end_loop` (on the signals' own thread), and the process ends with the request's exit code
  // when the main thread has not come back within the grace (`before_forced_exit` runs first).
  void watch_stop_requests(std::function<void()> end_loop, std::function<void()> before_forced_exit);
  // Makes a stop request with this exit code (128 + the signal's number for a signal); any
  // thread. It stays usable after the host has gone.
  std::function<void(int exit_code)> stop_requester() const { return request_stop_; }
  // The event loop has ended: no grace ends the process any more, and the signals are let go.
  void loop_ended();

  App& app_;
  const std::string log_prefix_;

 private:
  std::shared_ptr<ForcedStop> stopper_;
  std::function<void(int)> request_stop_;
  std::optional<StopSignals> signals_;
};

}  // namespace kelvro::fw
