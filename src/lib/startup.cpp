#include "startup.hpp"

#include "config_data.hpp"
#include "dispatcher.hpp"
#include "kelvro/fw/app_builder.hpp"
#include "lsp/lsp.hpp"
#include "mcp/mcp.hpp"
#include "migrations.hpp"
#include "services.hpp"
#include "shell/shell.hpp"
#include "sidecar/sidecar.hpp"

#include <pthread.h>

#include <cstdio>
#include <cstdlib>

namespace kelvro {

fw::Context generate_context(fw::EmbeddedAssetTable assets) {
  auto cfg = ojson::parse(config::app_config_json());
  auto grants = ojson::parse(config::grants_json());
  fw::Context ctx = fw::build_context(cfg, grants, assets);
  ctx.window_icon_rgba = config::window_icon_rgba().data();
  return ctx;
}

namespace {

struct StartupThreadArgs {
  fw::EmbeddedAssetTable assets;
  std::optional<fw::Context> result;
};

// The body of the start-up thread: builds the configuration and hands it back unchanged.
void* generate_context_closure(void* p) {
  auto* args = static_cast<StartupThreadArgs*>(p);
  try {
    args->result = generate_context(std::move(args->assets));
  } catch (const std::exception& e) {
    std::fprintf(stderr, "failed to create the application configuration: %s\n", e.what());
    std::fflush(stderr);
    std::_Exit(101);
  }
  return nullptr;
}

}  // namespace

fw::Context generate_context_on_startup_thread(fw::EmbeddedAssetTable assets) {
  StartupThreadArgs args{assets, std::nullopt};
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, CONTEXT_THREAD_STACK);
  pthread_t th;
  if (pthread_create(&th, &attr, generate_context_closure, &args) != 0) {
    std::fprintf(stderr, "unable to create thread with 8MiB stack\n");
    std::abort();
  }
  pthread_attr_destroy(&attr);
  pthread_join(th, nullptr);
  return std::move(*args.result);
}

std::unique_ptr<fw::App> build_application(fw::Paths paths, const std::map<std::string, std::string>& options) {
  // 1. The migrations of the database, handed whole to the SQL service.
  auto migrations = build_migrations();
  // 2. The builder.
  fw::AppBuilder builder;
  // 3. The four process-wide states, each empty.
  builder.manage(std::make_shared<SidecarSlot>());
  // Limits of the tool processes stay the production values unless a headless test lowers them.
  auto limit = [&options](const char* name, std::size_t production) -> std::size_t {
    auto it = options.find(name);
    if (it == options.end()) return production;
    try {
      return static_cast<std::size_t>(std::stoull(it->second));
    } catch (const std::exception&) {
      return production;
    }
  };
  builder.manage(std::make_shared<McpServerTable>(MCP_STDERR_CAP_BYTES, MCP_BACKLOG_LIMIT_BYTES,
                                                  limit("mcp-line-cap", MCP_LINE_CAP_BYTES)));
  builder.manage(std::make_shared<ShellCancelTable>(SHELL_BACKLOG_LIMIT_BYTES, SHELL_DRAIN_LIMIT,
                                                    limit("shell-output-cap", SHELL_OUTPUT_CAP_BYTES)));
  builder.manage(std::make_shared<LspServerTable>());
  // 4. The platform services in their fixed order; the SQL service opens nothing now.
  builder.service(fw::make_opener_service)
      .service(fw::make_fs_service)
      .service(fw::make_http_service)
      .service(fw::make_dialog_service)
      .service(fw::make_os_service)
      .service(fw::make_updater_service)
      .service(fw::make_notification_service)
      .service(fw::make_window_state_service)
      .service([migrations](fw::App& app) { return fw::make_sql_service(app, "sqlite:kelvro.db", migrations); });
  // 5. The dispatcher as the one command handler.
  builder.invoke_handler([](fw::App& app) {
    return fw::HostCommandHandler([&app](fw::HostCall& call) { return command_dispatcher(app, call); });
  });
  // 6. The configuration, built on the start-up thread while this thread waits.
  fw::Context ctx = generate_context_on_startup_thread(fw::embedded_assets());
  // 7. The application.
  auto app = builder.build(std::move(ctx), std::move(paths), options);
  fw::register_core_services(*app);
  return app;
}

}  // namespace kelvro
