/*
 * Ties the application to a host's event loop, front end files and stop signals. Page commands
 * pass through a chain of handlers, and a stop request ends the loop with a forced exit armed
 * behind it, until loop_ended calls that off.
 */
#include "host_base.hpp"

#include "kelvro/fw/assets.hpp"

#include <utility>

namespace kelvro::fw {

namespace {
// The command through which the page asks for its drawing page.
constexpr const char* kDiagramViewCommand = "diagram_view";
}  // namespace

void HostBase::take_event_loop(std::function<void(std::function<void()>)> post, std::function<void()> quit) {
  app_.set_main_poster(std::move(post));
  app_.set_quit(std::move(quit));
}

std::optional<ServedAsset> HostBase::asset(std::string path) const {
  if (path.empty() || path == "/") path = "/index.html";
  auto body = app_.context().assets->read(path);
  if (!body) return std::nullopt;
  return ServedAsset{std::move(*body), std::string(content_type_for(path))};
}

void HostBase::take_diagram_view_command(DrawingViewOpener open) {
  // The handler installed so far is captured as inner and gets every other name, so it must be set
  // before this call.
  app_.set_command_handler([open = std::move(open), inner = app_.command_handler()](HostCall& call) {
    if (call.name != kDiagramViewCommand) return inner && inner(call);
    auto fresh = call.args.find("fresh");
    const bool end_first = fresh != call.args.end() && fresh->is_boolean() && fresh->get<bool>();
    std::optional<std::string> channel = open ? open(end_first) : std::nullopt;
    call.reply(Answer::success(channel ? ojson{{"channel", *channel}} : ojson(nullptr)));
    return true;
  });
}

void HostBase::watch_stop_requests(std::function<void()> end_loop, std::function<void()> before_forced_exit) {
  stopper_ = std::make_shared<ForcedStop>(log_prefix_, std::move(before_forced_exit));
  // The lambda shares ownership of the stopper and does not capture this, so copies can outlive
  // the host.
  request_stop_ = [end_loop = std::move(end_loop), stopper = stopper_](int exit_code) {
    end_loop();
    stopper->arm(exit_code);
  };
  // SIGTERM (15) gives exit code 143, SIGINT (2) gives 130.
  signals_.emplace([request = request_stop_](int sig) { request(128 + sig); });
}

void HostBase::loop_ended() {
  if (stopper_) stopper_->stopped();
  signals_.reset();
}

}  // namespace kelvro::fw
