#pragma once
// Collects what the host hands to the framework before the application exists: the
// process-wide states (in order), the services (in order) and the command handler.
#include "kelvro/fw/app.hpp"

#include <functional>
#include <memory>
#include <vector>

namespace kelvro::fw {

class AppBuilder {
 public:
  using ServiceFactory = std::function<std::unique_ptr<Service>(App&)>;
  using CommandHandlerFactory = std::function<HostCommandHandler(App&)>;

  template <class T>
  AppBuilder& manage(std::shared_ptr<T> state) {
    states_.push_back([s = std::move(state)](App& app) mutable { app.manage_in_order<T>(std::move(s)); });
    return *this;
  }
  AppBuilder& service(ServiceFactory f) {
    services_.push_back(std::move(f));
    return *this;
  }
  AppBuilder& invoke_handler(CommandHandlerFactory f) {
    handler_ = std::move(f);
    return *this;
  }

  // Creates the application from the configuration: states, then services, then the handler.
  std::unique_ptr<App> build(Context ctx, Paths paths, const std::map<std::string, std::string>& options = {}) {
    auto app = std::make_unique<App>(std::move(ctx), std::move(paths));
    for (const auto& [k, v] : options) app->set_option(k, v);
    for (auto& s : states_) s(*app);
    for (auto& f : services_) app->register_service(f(*app));
    if (handler_) app->set_command_handler(handler_(*app));
    return app;
  }

 private:
  std::vector<std::function<void(App&)>> states_;
  std::vector<ServiceFactory> services_;
  CommandHandlerFactory handler_;
};

}  // namespace kelvro::fw
