#include "server/local_server.hpp"

#include <csignal>
#include <iostream>
#include <pthread.h>
#include <thread>

#include "config/setup_config.hpp"
#include "core/app_paths.hpp"
#include "core/log.hpp"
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
  // Signals are taken by one waiting thread; every other thread inherits the blocked mask.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  auto server = load_local_server(debug);
  auto& app = *server->app;
  auto log = get_logger("server");
  std::string error;
  if (!app.server().bind(host, port, error)) {
    log->error("Local server could not be started: {}", error);
    return 1;
  }
  log->info("Local server running on http://{}:{}", host, port);

  std::thread signal_waiter([&app, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    get_logger("server")->info("Shutting down...");
    app.server().stop();
  });
  signal_waiter.detach();

  app.server().serve();
  app.background().wait_all();
  return 0;
}

}  // namespace vantrel
