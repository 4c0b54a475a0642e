#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

std::unique_ptr<Service> make_app_info_service(App& app) {
  struct AppInfo : CommandService {
    explicit AppInfo(App& a) : CommandService("app") {
      const Context& c = a.context();
      // The headless host may run as another version (its option "app-version"), so that a
      // test's update offer reaches only the host it is meant for.
      std::string version = a.headless() ? a.option("app-version").value_or(c.version) : c.version;
      on("version", [v = std::move(version)](ServiceCall&) { return ojson(v); });
      on("name", [n = c.product_name](ServiceCall&) { return ojson(n); });
      on("identifier", [i = c.identifier](ServiceCall&) { return ojson(i); });
      on("framework_version", [](ServiceCall&) { return ojson("1.0.0"); });
      on("bundle_type", [](ServiceCall&) { return ojson(nullptr); });
      on("supports_multiple_windows", [](ServiceCall&) { return ojson(false); });
    }
  };
  return std::make_unique<AppInfo>(app);
}

}  // namespace kelvro::fw
