/*
 * Builds the web application around the HTTP server. The constructor picks the session key, mounts
 * the static folders and installs the middleware. Before routing, each request's Host header is
 * checked against the loopback names and the configured list, and CORS preflights are answered
 * directly; after routing, an Access-Control-Allow-Origin header is added. Errors without a body
 * and uncaught exceptions get a small HTML page, and every request goes to the access log. Route
 * handlers fill responses with render, json_response and redirect, and read proxy headers through
 * client_address and request_scheme.
 */
#include "server/web_app.hpp"

#include <algorithm>
#include <cctype>
#include <ctime>

#include "core/app_paths.hpp"
#include "core/crypto.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"

namespace vantrel {
namespace {

// Splits on commas, trims spaces and tabs from each item and drops empty items, so "a, ,b" gives
// {"a", "b"}. The loop runs while pos <= size so the text after the last comma is read; an empty
// input yields an empty list.
std::vector<std::string> split_list(const std::string& text) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  while (pos <= text.size()) {
    auto end = text.find(',', pos);
    if (end == std::string::npos) end = text.size();
    std::string item = text.substr(pos, end - pos);
    item.erase(0, item.find_first_not_of(" \t"));
    item.erase(item.find_last_not_of(" \t") + 1);
    if (!item.empty()) out.push_back(item);
    pos = end + 1;
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// The last entry of a comma-separated forwarding header: the one our single proxy hop added.
std::string last_forwarded(const std::string& value) {
  auto items = split_list(value);
  return items.empty() ? std::string() : items.back();
}

const char* reason(int status) {
  switch (status) {
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 500: return "Internal Server Error";
    default: return "Error";
  }
}

const char* explanation(int status) {
  switch (status) {
    case 403: return "You don't have the permission to access the requested resource. It is either read-protected or not readable by the server.";
    case 404: return "The requested URL was not found on the server. If you entered the URL manually please check your spelling and try again.";
    case 405: return "The method is not allowed for the requested URL.";
    case 500: return "The server encountered an internal error and was unable to complete your request. Either the server is overloaded or there is an error in the application.";
    default: return "";
  }
}

std::string html_escape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

// The title carries the number and reason, such as "404 Not Found", while the heading shows only
// the reason. A non-empty detail replaces the standard explanation and is inserted as HTML as
// given, so the callers that pass text escape it first.
std::string error_page(int status, const std::string& detail = "") {
  std::string title = std::to_string(status) + " " + reason(status);
  return "<!doctype html>\n<html lang=en>\n<title>" + title + "</title>\n<h1>" + reason(status) +
         "</h1>\n<p>" + (detail.empty() ? explanation(status) : detail) + "</p>\n";
}

// Formatted once per second per thread: localtime_r takes the C library's time-zone lock,
// which every connection thread would otherwise queue on.
std::string log_time() {
  // Both values are per thread, so no lock is needed. The -1 start makes the first call in a
  // thread format the time.
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::time(nullptr);
  if (now != cached) {
    std::tm tm{};
    localtime_r(&now, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%d/%b/%Y %H:%M:%S", &tm);
    text = buf;
    cached = now;
  }
  return text;
}

}  // namespace

// An unset CORS_ALLOWED_ORIGINS defaults to "*". A value that splits to nothing, such as " , ",
// leaves the struct's default {"*"} in place instead of producing an empty list.
WebSettings WebSettings::from_environment(std::filesystem::path resource_dir, bool debug) {
  WebSettings s;
  s.resource_dir = std::move(resource_dir);
  s.debug = debug;
  s.secret_key = environment().get("SECRET_KEY").value_or("");
  s.allowed_hosts = split_list(environment().get("ALLOWED_HOSTS").value_or(""));
  auto origins = split_list(environment().get("CORS_ALLOWED_ORIGINS").value_or("*"));
  if (!origins.empty()) s.cors_origins = origins;
  return s;
}

// sessions_ and templates_ read settings_ after it has been moved in. This works because settings_
// is declared first among the members, and members are initialised in declaration order.
WebApp::WebApp(WebSettings settings)
    : settings_(std::move(settings)),
      sessions_(settings_.secret_key.empty() ? random_bytes(32) : settings_.secret_key),
      templates_(settings_.resource_dir / "templates") {
  // The more specific mount first: the library takes the first mount whose prefix matches.
  server_.set_mount_point("/static/swagger-ui", swagger_ui_dir(settings_.resource_dir).string());
  server_.set_mount_point("/static", (settings_.resource_dir / "static").string());
  install_middleware();
}

// Strips the port before comparing: "Example.com:8080" becomes "example.com", and "[::1]:5000"
// keeps its brackets as "[::1]". An opening bracket without a closing one is refused. Both sides
// are lowercased, so the match ignores case.
bool WebApp::host_allowed(const std::string& host_header) const {
  std::string host = lower(host_header);
  if (!host.empty() && host.front() == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) return false;
    host = host.substr(0, close + 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    host = host.substr(0, colon);
  }
  if (host == "127.0.0.1" || host == "localhost" || host == "[::1]") return true;
  return std::any_of(settings_.allowed_hosts.begin(), settings_.allowed_hosts.end(),
                     [&](const std::string& h) { return lower(h) == host; });
}

// Origins are compared as exact strings with no normalisation. A "*" anywhere in the list allows
// every origin.
bool WebApp::origin_allowed(const std::string& origin) const {
  for (const auto& allowed : settings_.cors_origins)
    if (allowed == "*" || allowed == origin) return true;
  return false;
}

void WebApp::install_middleware() {
  server_.set_pre_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    // Runs before any route handler, so a refused host gets 403 whatever path it asks for.
    if (!host_allowed(req.get_header_value("Host"))) {
      get_logger("server")->warn("Refused a request for host '{}'", req.get_header_value("Host"));
      res.status = 403;
      res.set_content(error_page(403), "text/html; charset=utf-8");
      return httplib::Server::HandlerResponse::Handled;
    }
    // A preflight is recognised by OPTIONS together with Access-Control-Request-Method and
    // answered here with 200, without reaching a route. Whatever headers the request asks for are
    // echoed back as allowed.
    if (req.method == "OPTIONS" && req.has_header("Access-Control-Request-Method")) {
      res.status = 200;
      res.set_header("Access-Control-Allow-Methods", "DELETE, GET, HEAD, OPTIONS, PATCH, POST, PUT");
      if (req.has_header("Access-Control-Request-Headers"))
        res.set_header("Access-Control-Allow-Headers", req.get_header_value("Access-Control-Request-Headers"));
      return httplib::Server::HandlerResponse::Handled;
    }
    return httplib::Server::HandlerResponse::Unhandled;
  });

  // When "*" is configured, every response that passes the check gets "*". Otherwise a listed
  // Origin is echoed back, and Vary: Origin tells caches that the header depends on it. The
  // condition skips only 403 responses to refused hosts.
  server_.set_post_routing_handler([this](const httplib::Request& req, httplib::Response& res) {
    const std::string origin = req.get_header_value("Origin");
    const bool any = std::find(settings_.cors_origins.begin(), settings_.cors_origins.end(), "*") !=
                     settings_.cors_origins.end();
    if (res.status != 403 || host_allowed(req.get_header_value("Host"))) {
      if (any) {
        res.set_header("Access-Control-Allow-Origin", "*");
      } else if (!origin.empty() && origin_allowed(origin)) {
        res.set_header("Access-Control-Allow-Origin", origin);
        res.set_header("Vary", "Origin");
      }
    }
  });

  // A page is filled in only when nothing has set a body, so a handler's own error body, such as a
  // JSON reply, is kept.
  server_.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.body.empty()) res.set_content(error_page(res.status), "text/html; charset=utf-8");
  });

  // The exception text is always logged but appears in the page only in debug mode, escaped and
  // inside pre. Exceptions not derived from std::exception are reported as "unknown error".
  server_.set_exception_handler([this](const httplib::Request& req, httplib::Response& res,
                                       std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    get_logger("server")->error("Exception on {} [{}]: {}", req.path, req.method, what);
    res.status = 500;
    res.set_content(error_page(500, settings_.debug ? "<pre>" + html_escape(what) + "</pre>" : ""),
                    "text/html; charset=utf-8");
  });

  // Looked up once: the logger registry is behind a process-wide lock.
  server_.set_logger([access = get_logger("access")](const httplib::Request& req, const httplib::Response& res) {
    // Each line holds the client, the time, the request line and the status. The request line uses
    // the target, or the path when the target is empty, and the response size is written as "-".
    access->info("{} - - [{}] \"{} {} {}\" {} -", client_address(req), log_time(),
                               req.method, req.target.empty() ? req.path : req.target, req.version,
                               res.status);
  });
}

// On failure the response becomes a 500 error page. The template error text is shown only in debug
// mode, escaped.
void WebApp::render(httplib::Response& res, const std::string& name, const json& context) {
  std::string error;
  auto page = templates_.render(name, context, &error);
  if (!page) {
    get_logger("server")->error("Template {} could not be rendered: {}", name, error);
    res.status = 500;
    res.set_content(error_page(500, settings_.debug ? html_escape(error) : ""), "text/html; charset=utf-8");
    return;
  }
  res.set_content(*page, "text/html; charset=utf-8");
}

// The replace handler puts a replacement character where a string holds invalid UTF-8, instead of
// throwing during dump.
void WebApp::json_response(httplib::Response& res, const json& body, int status) {
  res.status = status;
  // Compact, ASCII-only JSON with a closing line break, the form API clients already parse.
  res.set_content(body.dump(-1, ' ', true, json::error_handler_t::replace) + "\n", "application/json");
}

// The Location header carries the target unchanged, while the body escapes it for both the link
// text and the href.
void WebApp::redirect(httplib::Response& res, const std::string& location, int status) {
  res.status = status;
  res.set_header("Location", location);
  res.set_content("<!doctype html>\n<html lang=en>\n<title>Redirecting...</title>\n<h1>Redirecting...</h1>\n"
                  "<p>You should be redirected automatically to the target URL: <a href=\"" +
                      html_escape(location) + "\">" + html_escape(location) + "</a>. If not, click the link.\n",
                  "text/html; charset=utf-8");
}

// Without the header, or when it has no non-blank entry, the socket's peer address is used.
std::string client_address(const httplib::Request& req) {
  if (req.has_header("X-Forwarded-For")) {
    auto addr = last_forwarded(req.get_header_value("X-Forwarded-For"));
    if (!addr.empty()) return addr;
  }
  return req.remote_addr;
}

// Without a usable X-Forwarded-Proto the result is always "http"; the connection itself is not
// examined.
std::string request_scheme(const httplib::Request& req) {
  if (req.has_header("X-Forwarded-Proto")) {
    auto scheme = last_forwarded(req.get_header_value("X-Forwarded-Proto"));
    if (!scheme.empty()) return scheme;
  }
  return "http";
}

}  // namespace vantrel
