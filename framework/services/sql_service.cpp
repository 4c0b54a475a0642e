/*
 * Builds the service named "sql" as a bare CommandService, to which no commands are added here.
 */
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

std::unique_ptr<Service> make_sql_service(App& app, std::string db, std::vector<Migration> migrations) {
  (void)app;
  (void)db;
  (void)migrations;
  return std::make_unique<CommandService>("sql");
}

}  // namespace kelvro::fw
