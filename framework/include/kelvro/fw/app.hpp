#pragma once
// The application object: configuration, folders, scopes, process-wide states, services, the
// window and the event loop. Command bodies reach the framework through it.
#include "kelvro/fw/answer.hpp"
#include "kelvro/fw/context.hpp"
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/page.hpp"
#include "kelvro/fw/paths.hpp"
#include "kelvro/fw/scope.hpp"
#include "kelvro/fw/service.hpp"
#include "kelvro/fw/window.hpp"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <typeindex>
#include <vector>

namespace kelvro::fw {

// One call of a host command (a name without the "plugin:" prefix).
struct HostCall {
  std::string name;
  ojson args;
  PagePtr page;
  ReplyFn reply;
};

// Receives every host-command call on the event-loop thread; answers false (leaving the call
// untouched) for a name it does not know.
using HostCommandHandler = std::function<bool(HostCall& call)>;

class App {
 public:
  App(Context ctx, Paths paths);
  ~App();

  const Context& context() const { return ctx_; }
  const Paths& paths() const { return paths_; }
  FsScope& fs_scope() { return fs_scope_; }
  const Grants& grants() const { return ctx_.grants; }

  // Process-wide states, registered before the first command can arrive, looked up by type.
  template <class T>
  void manage(std::shared_ptr<T> state) {
    Lock lk(mu_);
    states_[std::type_index(typeid(T))] = std::move(state);
  }
  template <class T>
  T& state() const {
    Lock lk(mu_);
    auto it = states_.find(std::type_index(typeid(T)));
    if (it == states_.end()) throw std::logic_error("state not registered");
    return *static_cast<T*>(it->second.get());
  }
  std::vector<std::type_index> state_order() const { return state_order_; }
  template <class T>
  void manage_in_order(std::shared_ptr<T> state) {
    manage(std::move(state));
    state_order_.push_back(std::type_index(typeid(T)));
  }

  void register_service(std::unique_ptr<Service> service);
  Service* service(std::string_view key) const;
  std::vector<std::string> service_order() const;

  void set_command_handler(HostCommandHandler h) { handler_ = std::move(h); }
  const HostCommandHandler& command_handler() const { return handler_; }

  // The event loop: work posted here runs on the event-loop thread, in order.
  void set_main_poster(std::function<void(std::function<void()>)> poster) { poster_ = std::move(poster); }
  void post_main(std::function<void()> fn) const;

  void set_window(Window* w) { window_ = w; }
  Window* window() const { return window_; }

  // Options of the host that started the application (headless test seams such as
  // "secrets-file"); empty in the application.
  void set_option(const std::string& name, std::string value) {
    Lock lk(mu_);
    options_[name] = std::move(value);
  }
  std::optional<std::string> option(const std::string& name) const {
    Lock lk(mu_);
    auto it = options_.find(name);
    if (it == options_.end()) return std::nullopt;
    return it->second;
  }
  bool headless() const { return option("headless").has_value(); }

  // Commands that only the headless host answers (test seams of the services, e.g. filling
  // the dialog queue). The application window never reaches them.
  void register_headless_command(const std::string& name, HostCommandHandler handler) {
    Lock lk(mu_);
    headless_commands_[name] = std::move(handler);
  }
  HostCommandHandler headless_command(const std::string& name) const {
    Lock lk(mu_);
    auto it = headless_commands_.find(name);
    return it == headless_commands_.end() ? HostCommandHandler{} : it->second;
  }

  // Work to run when the event loop has ended (saving the window state, for example).
  void on_exit(std::function<void()> fn) {
    Lock lk(mu_);
    exit_hooks_.push_back(std::move(fn));
  }
  void run_exit_hooks() {
    std::vector<std::function<void()>> hooks;
    {
      Lock lk(mu_);
      hooks.swap(exit_hooks_);
    }
    for (auto& h : hooks) h();
  }

  // Ends the event loop (and with it the process's run).
  void set_quit(std::function<void()> quit) { quit_ = std::move(quit); }
  void quit() const {
    if (quit_) quit_();
  }

 private:
  Context ctx_;
  Paths paths_;
  FsScope fs_scope_;
  mutable Mutex mu_;
  std::map<std::type_index, std::shared_ptr<void>> states_ GUARDED_BY(mu_);
  std::vector<std::type_index> state_order_;
  std::vector<std::unique_ptr<Service>> services_ GUARDED_BY(mu_);
  HostCommandHandler handler_;
  std::function<void(std::function<void()>)> poster_;
  Window* window_ = nullptr;
  std::function<void()> quit_;
  std::map<std::string, std::string> options_ GUARDED_BY(mu_);
  std::map<std::string, HostCommandHandler> headless_commands_ GUARDED_BY(mu_);
  std::vector<std::function<void()>> exit_hooks_ GUARDED_BY(mu_);
};

// Routes the frames of one page: a request {"id", "cmd", "args"} goes to a service
// ("plugin:<service>|<command>", checked against the grants) or to the host's command
// handler; the answer goes back as {"id", "ok", "value"|"error"}. Call on the event-loop thread.
void route_frame(App& app, const PagePtr& page, const std::string& frame_text);

// The same for an already parsed request; `reply` receives the answer.
void route_call(App& app, const PagePtr& page, const std::string& cmd, ojson args, ReplyFn reply);

// Frame text of one answer.
std::string answer_frame(const ojson& id, const Answer& a);

}  // namespace kelvro::fw
