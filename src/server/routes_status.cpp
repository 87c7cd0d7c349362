/*
 * Registers the documentation and health routes: /docs and /api-docs redirect to /swagger/, which
 * renders a page, the spec is read from the resource folder on each request, and /api/status
 * always reports online with a fixed version.
 */
#include "server/routes_status.hpp"

#include "core/atomic_file.hpp"

namespace vantrel {

void register_status_routes(WebApp& app) {
  auto& server = app.server();
  auto to_docs = [&app](const httplib::Request&, httplib::Response& res) { app.redirect(res, "/swagger/"); };
  server.Get("/docs", to_docs);
  server.Get("/api-docs", to_docs);
  // A folder route without its slash is sent to the canonical address, as browsers expect.
  server.Get("/swagger", [&app](const httplib::Request&, httplib::Response& res) {
    app.redirect(res, "/swagger/", 308);
  });
  server.Get("/swagger/", [&app](const httplib::Request&, httplib::Response& res) {
    app.render(res, "swagger.html");
  });
  server.Get("/swagger.yaml", [&app](const httplib::Request&, httplib::Response& res) {
    std::string text;
    if (!read_file(app.settings().resource_dir / "swagger.yaml", text)) {
      // A missing spec answers a bare 404 with no body.
      res.status = 404;
      return;
    }
    res.set_content(text, "text/yaml");
  });
  server.Get("/api/status", [&app](const httplib::Request&, httplib::Response& res) {
    app.json_response(res, json{{"status", "online"}, {"version", "1.0.0"}});
  });
}

}  // namespace vantrel
