/*
 * Tests the web application's status routes, host and CORS middleware, signed session cookies and
 * forwarded-header parsing. RunningApp serves a WebApp on an ephemeral loopback port for its
 * lifetime and adds two test routes. One stores a value and a flash in the session; the other
 * reads the value and takes the flashes; each saves the session back into the reply. Most tests
 * send real requests, while the last calls client_address and request_scheme on a hand-built
 * request.
 */
#include <gtest/gtest.h>

#include <thread>

#include "server/routes_status.hpp"
#include "server/web_app.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

// A web application serving on an ephemeral loopback port for the length of one test.
class RunningApp {
 public:
  explicit RunningApp(WebSettings settings) : app(std::move(settings)) {
    register_status_routes(app);
    // Load, change, save: the reply cookie reflects only changes made before save().
    app.server().Get("/test/session/set", [this](const httplib::Request& req, httplib::Response& res) {
      auto session = app.sessions().load(req);
      session.set("who", req.get_param_value("who"));
      session.flash("hello " + req.get_param_value("who"), "info");
      app.sessions().save(session, res);
    });
    app.server().Get("/test/session/get", [this](const httplib::Request& req, httplib::Response& res) {
      auto session = app.sessions().load(req);
      // Saving after take_flashes writes the session back without the flashes just taken.
      auto flashes = session.take_flashes();
      json body{{"who", session.data.value("who", "")}, {"flashes", json::array()}};
      for (auto& [category, message] : flashes) body["flashes"].push_back({category, message});
      app.sessions().save(session, res);
      app.json_response(res, body);
    });
    std::string error;
    port = app.server().bind_any("127.0.0.1", error);
    EXPECT_GT(port, 0) << error;
    thread = std::thread([this] { app.server().serve(); });
  }
  // The server is stopped before the join, because serve() blocks its thread.
  ~RunningApp() {
    app.server().stop();
    thread.join();
  }
  httplib::Client client() const {
    httplib::Client c("127.0.0.1", port);
    c.set_connection_timeout(5);
    c.set_read_timeout(5);
    return c;
  }

  WebApp app;
  int port = -1;
  std::thread thread;
};

WebSettings settings_for(std::filesystem::path resources) {
  WebSettings s;
  s.resource_dir = std::move(resources);
  return s;
}

TEST(StatusRoutes, AnswerAsDocumented) {
  RunningApp running(settings_for(VANTREL_SOURCE_RESOURCES));
  auto client = running.client();
  for (const char* path : {"/docs", "/api-docs"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 302) << path;
    EXPECT_EQ(res->get_header_value("Location"), "/swagger/") << path;
  }
  auto status = client.Get("/api/status");
  ASSERT_TRUE(status);
  EXPECT_EQ(status->status, 200);
  EXPECT_EQ(json::parse(status->body), (json{{"status", "online"}, {"version", "1.0.0"}}));
  EXPECT_EQ(status->get_header_value("Content-Type"), "application/json");

  auto page = client.Get("/swagger/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("/swagger.yaml"), std::string::npos);
  EXPECT_EQ(page->body.find("http://"), page->body.find("http://127.0.0.1"));  // nothing remote

  auto yaml = client.Get("/swagger.yaml");
  ASSERT_TRUE(yaml);
  EXPECT_EQ(yaml->status, 200);
  EXPECT_EQ(yaml->get_header_value("Content-Type"), "text/yaml");
  EXPECT_EQ(yaml->body.rfind("openapi:", 0), 0u);

  // Our static files and the vendored viewer both resolve under /static/.
  for (const char* path : {"/static/swagger-ui/swagger-ui-bundle.js", "/static/css/style.css", "/static/img/nodeLogo.png"}) {
    auto res = client.Get(path);
    ASSERT_TRUE(res) << path;
    EXPECT_EQ(res->status, 200) << path;
  }

  auto missing = client.Get("/no/such/route");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

// With only the swagger template present, the YAML route answers 404.
TEST(StatusRoutes, SwaggerYamlMissingIs404) {
  test::TempDir resources;
  resources.write("templates/swagger.html", "<html></html>");
  RunningApp running(settings_for(resources.path()));
  auto res = running.client().Get("/swagger.yaml");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
}

TEST(Middleware, RefusesForeignHostNames) {
  auto settings = settings_for(VANTREL_SOURCE_RESOURCES);
  settings.allowed_hosts = {"vantrel.internal"};
  RunningApp running(settings);
  // Loopback names in any case, with or without a port, are accepted, as is the listed host. Names
  // that merely begin with an allowed name, and other IPv6 addresses, get 403.
  const std::pair<const char*, int> cases[] = {
      {"127.0.0.1:5001", 200}, {"localhost", 200},     {"LOCALHOST:80", 200},
      {"[::1]:5001", 200},     {"vantrel.internal:9", 200}, {"attacker.example", 403},
      {"127.0.0.1.attacker.example", 403}, {"localhost.attacker.example:5001", 403}, {"[::2]", 403},
  };
  for (auto [host, expected] : cases) {
    auto client = running.client();
    auto res = client.Get("/api/status", {{"Host", host}});
    ASSERT_TRUE(res) << host;
    EXPECT_EQ(res->status, expected) << host;
  }
}

// Without cors_origins, any origin gets "*", preflights included, and the requested headers are
// echoed. With a list, only a listed origin is echoed back, and others get no allow-origin header.
TEST(Middleware, CorsAnyOriginByDefaultAndListedOriginsWhenSet) {
  RunningApp open(settings_for(VANTREL_SOURCE_RESOURCES));
  auto res = open.client().Get("/api/status", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->get_header_value("Access-Control-Allow-Origin"), "*");
  auto preflight = open.client().Options(
      "/api/node/process", {{"Origin", "https://app.example"},
                            {"Access-Control-Request-Method", "POST"},
                            {"Access-Control-Request-Headers", "Content-Type"}});
  ASSERT_TRUE(preflight);
  EXPECT_EQ(preflight->status, 200);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Origin"), "*");
  EXPECT_NE(preflight->get_header_value("Access-Control-Allow-Methods").find("POST"), std::string::npos);
  EXPECT_EQ(preflight->get_header_value("Access-Control-Allow-Headers"), "Content-Type");

  auto settings = settings_for(VANTREL_SOURCE_RESOURCES);
  settings.cors_origins = {"https://app.example"};
  RunningApp closed(settings);
  auto allowed = closed.client().Get("/api/status", {{"Origin", "https://app.example"}});
  ASSERT_TRUE(allowed);
  EXPECT_EQ(allowed->get_header_value("Access-Control-Allow-Origin"), "https://app.example");
  auto other = closed.client().Get("/api/status", {{"Origin", "https://other.example"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->has_header("Access-Control-Allow-Origin"));
}

// Keeps only name=value and drops the attributes, so the result can be sent back as a Cookie
// header.
std::string session_cookie(const httplib::Result& res) {
  std::string header = res->get_header_value("Set-Cookie");
  return header.substr(0, header.find(';'));
}

TEST(Sessions, SignedCookieRoundTripsAndTamperingIsRefused) {
  auto settings = settings_for(VANTREL_SOURCE_RESOURCES);
  settings.secret_key = "test-signing-key";
  RunningApp running(settings);
  auto client = running.client();

  auto set = client.Get("/test/session/set?who=ada");
  ASSERT_TRUE(set);
  std::string set_cookie = set->get_header_value("Set-Cookie");
  EXPECT_NE(set_cookie.find("HttpOnly"), std::string::npos);
  EXPECT_NE(set_cookie.find("SameSite=Lax"), std::string::npos);
  EXPECT_EQ(set_cookie.find("test-signing-key"), std::string::npos);
  std::string cookie = session_cookie(set);

  auto got = client.Get("/test/session/get", {{"Cookie", cookie}});
  ASSERT_TRUE(got);
  EXPECT_EQ(json::parse(got->body),
            (json{{"who", "ada"}, {"flashes", json::array({json::array({"info", "hello ada"})})}}));

  // Flip one character of the payload: the signature no longer matches.
  std::string tampered = cookie;
  // Three characters past '=' lies inside the payload. XOR 1 flips the character's low bit, so the
  // signature check fails and the session loads empty.
  tampered[tampered.find('=') + 3] ^= 1;
  auto bad = client.Get("/test/session/get", {{"Cookie", tampered}});
  ASSERT_TRUE(bad);
  EXPECT_EQ(json::parse(bad->body)["who"], "");

  // Another key (a restart with SECRET_KEY empty draws a new one) signs everyone out.
  auto other = settings_for(VANTREL_SOURCE_RESOURCES);
  // No secret_key is set here, so this app signs with a different key from the one above.
  RunningApp restarted(other);
  auto after = restarted.client().Get("/test/session/get", {{"Cookie", cookie}});
  ASSERT_TRUE(after);
  EXPECT_EQ(json::parse(after->body)["who"], "");
}

// When X-Forwarded-For lists two addresses, the last one, which is the nearest hop, is taken as
// the client. X-Forwarded-Proto sets the scheme, and without these headers the peer address and
// "http" are used.
TEST(Middleware, ForwardedHeadersFromOneHop) {
  httplib::Request req;
  req.remote_addr = "127.0.0.1";
  EXPECT_EQ(client_address(req), "127.0.0.1");
  EXPECT_EQ(request_scheme(req), "http");
  req.headers.emplace("X-Forwarded-For", "203.0.113.9, 198.51.100.7");
  req.headers.emplace("X-Forwarded-Proto", "https");
  EXPECT_EQ(client_address(req), "198.51.100.7");
  EXPECT_EQ(request_scheme(req), "https");
}

}  // namespace
}  // namespace vantrel
