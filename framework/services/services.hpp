#pragma once
// Factories of the platform services. The host registers them in its fixed order.
#include "kelvro/fw/app.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace kelvro::fw {

// One database migration: run once, in version order, recorded in the bookkeeping table.
struct Migration {
  std::int64_t version;
  std::string description;
  std::string sql;
  std::string kind = "up";
};

std::unique_ptr<Service> make_opener_service(App& app);
std::unique_ptr<Service> make_fs_service(App& app);
std::unique_ptr<Service> make_http_service(App& app);
std::unique_ptr<Service> make_dialog_service(App& app);
std::unique_ptr<Service> make_os_service(App& app);
std::unique_ptr<Service> make_updater_service(App& app);
std::unique_ptr<Service> make_notification_service(App& app);
std::unique_ptr<Service> make_window_state_service(App& app);
std::unique_ptr<Service> make_sql_service(App& app, std::string db, std::vector<Migration> migrations);
std::unique_ptr<Service> make_secrets_service(App& app);

// The framework's own core services.
std::unique_ptr<Service> make_path_service(App& app);
std::unique_ptr<Service> make_window_service(App& app);
std::unique_ptr<Service> make_app_info_service(App& app);
std::unique_ptr<Service> make_event_service(App& app);
std::unique_ptr<Service> make_webview_service(App& app);

// Registers the framework's core services (path, window, app, event, webview, secrets).
void register_core_services(App& app);

}  // namespace kelvro::fw
