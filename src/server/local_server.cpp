#include "server/local_server.hpp"

#include <iostream>

#include "config/setup_config.hpp"
#include "core/app_paths.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "server/routes_status.hpp"

namespace vantrel {

std::unique_ptr<LocalServer> load_local_server(bool debug) {
  get_config();
  std::cout << "🔧 Initializing configuration system..." << std::endl;
  init_config();
  std::cout << "✅ Configuration loaded successfully" << std::endl;
  configure_logging(LogStyle::desktop, spdlog::level::info);

  auto server = std::make_unique<LocalServer>();
  server->app = std::make_unique<WebApp>(WebSettings::from_environment(resource_dir(), debug));
  register_status_routes(*server->app);
  return server;
}

int run_app(const std::string& host, int port, bool debug) {
  auto server = load_local_server(debug);
  auto& app = *server->app;
  auto log = get_logger("server");
  std::string error;
  if (!app.server().bind(host, port, error)) {
    log->error("Local server could not be started: {}", error);
    return 1;
  }
  log->info("Local server running on http://{}:{}", host, port);
  on_stop_signals([&app](int) {
    get_logger("server")->info("Shutting down...");
    app.server().stop();
  });
  app.server().serve();
  app.background().wait_all();
  return 0;
}

}  // namespace vantrel
