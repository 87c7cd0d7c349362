#pragma once
// The local server component: builds the shared objects in their start-up order and registers
// every route group. Both the desktop client and the development entry use it.
#include <memory>
#include <string>

#include "nodes/node_service.hpp"
#include "nodes/recent_requests.hpp"
#include "server/web_app.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel {

struct LocalServer {
  std::unique_ptr<WebApp> app;
  std::unique_ptr<RecentRequests> recent_requests;
  std::unique_ptr<NodeService> node_service;
  std::shared_ptr<SupabaseStateService> supabase;
};

// Start-up: configuration into the environment, logging, the web application, shared objects,
// routes. Prints its progress lines on standard output.
std::unique_ptr<LocalServer> load_local_server(bool debug);

// The development entry: the same server in the foreground without a window. Returns 0 after
// SIGINT/SIGTERM once background work has finished, 1 when the server cannot start.
int run_app(const std::string& host = "127.0.0.1", int port = 5001, bool debug = true);

}  // namespace vantrel
