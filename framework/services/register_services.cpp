/*
 * Builds six core services on one App and registers each with that same App in turn, the path
 * service first.
 */
#include "services.hpp"

namespace kelvro::fw {

void register_core_services(App& app) {
  app.register_service(make_path_service(app));
  app.register_service(make_window_service(app));
  app.register_service(make_app_info_service(app));
  app.register_service(make_event_service(app));
  app.register_service(make_webview_service(app));
  app.register_service(make_secrets_service(app));
}

}  // namespace kelvro::fw
