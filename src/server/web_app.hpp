#pragma once
// The web application: the tuned HTTP server plus the settings every route shares (host check,
// CORS, forwarded headers, signed sessions, flashed messages, templates, static files).
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "core/background_work.hpp"
#include "core/json.hpp"
#include "server/http_server.hpp"
#include "server/session.hpp"
#include "server/templates.hpp"

namespace vantrel {

struct WebSettings {
  std::filesystem::path resource_dir;
  // Signs the session cookie; empty draws a random key, so sessions end with the process.
  std::string secret_key;
  // Host names accepted besides the loopback names (DNS-rebinding guard).
  std::vector<std::string> allowed_hosts;
  // Origins allowed to make cross-origin calls; "*" allows any.
  std::vector<std::string> cors_origins{"*"};
  bool debug = false;

  // SECRET_KEY, ALLOWED_HOSTS and CORS_ALLOWED_ORIGINS (comma-separated) from the environment.
  static WebSettings from_environment(std::filesystem::path resource_dir, bool debug);
};

class WebApp {
 public:
  explicit WebApp(WebSettings settings);

  LocalHttpServer& server() { return server_; }
  const SessionCodec& sessions() const { return sessions_; }
  TemplateStore& templates() { return templates_; }
  BackgroundWork& background() { return background_; }
  const WebSettings& settings() const { return settings_; }

  // Renders a page into `res`; a broken or missing template answers 500.
  void render(httplib::Response& res, const std::string& name, const json& context = json::object());
  void json_response(httplib::Response& res, const json& body, int status = 200);
  void redirect(httplib::Response& res, const std::string& location, int status = 302);

  bool host_allowed(const std::string& host_header) const;
  bool origin_allowed(const std::string& origin) const;

 private:
  void install_middleware();

  WebSettings settings_;
  LocalHttpServer server_;
  SessionCodec sessions_;
  TemplateStore templates_;
  BackgroundWork background_;
};

// The client address and scheme as one proxy hop reports them, else the socket's own.
std::string client_address(const httplib::Request& req);
std::string request_scheme(const httplib::Request& req);

}  // namespace vantrel
