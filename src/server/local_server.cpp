/*
 * Builds the server's shared objects in a fixed order and runs them in the foreground for
 * development. load_local_server hands back a LocalServer that owns the web app, the request ring,
 * the node service and the state service. The route groups keep references into it, so it must
 * outlive serving. run_app binds, installs the stop-signal handler, serves, then waits for
 * background work.
 */
#include "server/local_server.hpp"

#include <iostream>

#include "config/setup_config.hpp"
#include "core/app_paths.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "server/login.hpp"
#include "server/routes_auth.hpp"
#include "server/routes_computer_agent.hpp"
#include "server/routes_node.hpp"
#include "server/routes_status.hpp"
#include "server/user_table.hpp"

namespace vantrel {

std::unique_ptr<LocalServer> load_local_server(bool debug) {
  // The node components load first: the store, then the primary node with its default model.
  get_config();
  PrimaryNode& primary = get_primary_node();
  std::cout << "🔧 Initializing configuration system..." << std::endl;
  init_config();
  std::cout << "✅ Configuration loaded successfully" << std::endl;
  configure_logging(LogStyle::desktop, spdlog::level::info);

  auto server = std::make_unique<LocalServer>();
  server->app = std::make_unique<WebApp>(WebSettings::from_environment(resource_dir(), debug));
  server->recent_requests = std::make_unique<RecentRequests>();
  server->node_service = std::make_unique<NodeService>(*server->recent_requests, &primary);
  server->supabase = std::make_shared<SupabaseStateService>();
  // Seeded from USERNAME, so it comes after the configuration reached the environment.
  auto users = std::make_shared<UserTable>(UserTable::seed_username_from_environment());
  auto login = std::make_shared<LoginLayer>(*server->app, users);
  register_status_routes(*server->app);
  register_auth_routes(*server->app, login);
  register_computer_agent_routes(*server->app, login);
  // The note callback captures the state service's shared_ptr, so the node routes keep it alive on
  // their own.
  register_node_routes(*server->app, {*server->recent_requests, primary, *server->node_service,
                                      [state = server->supabase](const json& event_id, const std::string& note,
                                                                 const json& task_id, const json& person_id) {
                                        return state->create_node_note(event_id, note, task_id, person_id);
                                      }});
  return server;
}

int run_app(const std::string& host, int port, bool debug) {
  auto server = load_local_server(debug);
  auto& app = *server->app;
  auto log = get_logger("server");
  std::string error;
  if (!app.server().bind(host, port, error)) {
    log->error("Local server could not be started: {}", error);
    // A bind failure returns before any signal handler is installed or serving starts.
    return 1;
  }
  log->info("Local server running on http://{}:{}", host, port);
  on_stop_signals([&app](int) {
    get_logger("server")->info("Shutting down...");
    // stop() ends the accept loop, so serve below returns and shutdown moves on to the background
    // wait.
    app.server().stop();
  });
  app.server().serve();
  // Background tasks finish before server, and the routes it owns, are destroyed at return.
  app.background().wait_all();
  return 0;
}

}  // namespace vantrel
