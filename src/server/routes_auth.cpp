/*
 * Serves the sign-in page, the sign-in form post, the two signed-in dashboard pages and logout. A
 * sign-in posts the form's credentials to the authentication service and exchanges the returned
 * tokens for a second token. It then writes user name, token and person id into the process
 * environment under one mutex, rolling back on failure. Only then is the user added to the table
 * and its id stored in the session. Failures become a flashed message on a re-rendered sign-in
 * page, with network faults worded apart from the rest.
 */
#include "server/routes_auth.hpp"

#include <cctype>
#include <ctime>
#include <mutex>
#include <stdexcept>
#include <string>
#include <utility>

#include "clients/orsivo_api.hpp"
#include "config/service_addresses.hpp"
#include "core/environment.hpp"
#include "core/http_client.hpp"
#include "core/log.hpp"

namespace vantrel {
namespace {

std::shared_ptr<spdlog::logger> app_log() { return get_logger("app"); }

// A failure of the exchange itself (no connection, time-out, a reply that is not JSON); kept
// inside this file, where it becomes the network-error message.
class NetworkError : public std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A check that failed with the message the user sees.
struct Refused {
  std::string message;
};

// Python-style truthiness, the test the reply members must pass: absent, null, false, 0, ""
// and empty containers count as missing.
bool present(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return false;
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float: return value.get<double>() != 0;
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return false;
  }
}

// Returns a copy of the member, or null when absent, so a missing member fails the present test
// just like an empty one.
json member(const json& object, const char* name) {
  return object.contains(name) ? object[name] : json();
}

HttpResult post_json(const std::string& url, const json& body, HttpFields headers) {
  HttpRequest request;
  request.method = "POST";
  request.url = url;
  request.headers = std::move(headers);
  request.body = dump_json(body);
  request.timeout_seconds = kAuthRequestTimeoutSeconds;
  auto result = default_http_client()->send(request);
  // Only an exchange that did not complete throws; a completed one with any status, 500 included,
  // is returned for the caller to judge.
  if (!result.completed()) throw NetworkError(result.describe());
  return result;
}

// The reply as a JSON object. Not JSON at all is a network-level fault; JSON of another shape
// is a plain failure.
json reply_object(const HttpResult& result, const char* service) {
  json data = parse_json_or_discarded(result.body);
  if (data.is_discarded()) throw NetworkError(std::string("the ") + service + " reply is not JSON");
  if (!data.is_object()) throw std::runtime_error(std::string("the ") + service + " reply is not a JSON object");
  return data;
}

// Steps of a sign-in up to and including the credential update. Returns the refusal, or
// nothing once the environment holds the new credentials.
std::optional<Refused> authenticate(const std::string& username, const std::string& access_code) {
  app_log()->info("Attempting authentication for user: {}", username);
  auto auth = post_json(auth_service_base_url() + "/api/auth/access-code",
                        json{{"username", username}, {"access_code", access_code}, {"resource", "vantrel"}},
                        {{"accept", "*/*"}, {"content-type", "application/json"}});
  // Every status other than 200 is reported as bad credentials, whatever the cause.
  if (auth.status != 200) return Refused{"Invalid username or access code"};

  json data = reply_object(auth, "authentication");
  json access_token = member(data, "token");
  // An absent person becomes an empty object and so ends in the missing-tokens refusal; a person
  // of another type throws instead.
  json person = data.contains("person") ? data["person"] : json::object();
  if (!person.is_object()) throw std::runtime_error("the authentication reply's person is not an object");
  json person_token = member(person, "person_token");
  json person_id = member(person, "person_id");
  if (!present(access_token) || !present(person_token) || !present(person_id))
    return Refused{"Authentication failed - missing tokens or person ID"};

  app_log()->info("Getting Orsivo token...");
  // The second request sends person_token together with the first reply's token as "key"; its
  // reply must again be 200 and carry a present "token".
  auto exchange = post_json(orsivo_public_base_url() + orsivo::auth_token_path(),
                            json{{"person_token", person_token}, {"key", access_token}},
                            {{"accept", "application/json"}, {"Content-Type", "application/json"}});
  if (exchange.status != 200) return Refused{"Failed to get Orsivo token"};
  json orsivo_token = member(reply_object(exchange, "token exchange"), "token");
  if (!present(orsivo_token)) return Refused{"Failed to get Orsivo token"};

  // The environment update is the last step, so a refusal anywhere before it leaves the stored
  // credentials untouched.
  if (!update_runtime_credentials(username, orsivo_token, person_id))
    return Refused{"Failed to update runtime credentials"};
  return std::nullopt;
}

// A field of a submitted form: url-encoded or multipart, body only (the query string is not
// part of a form).
std::optional<std::string> form_field(const httplib::Request& req, const std::string& name) {
  const std::string type = req.get_header_value("Content-Type");
  // A prefix test, so 'application/x-www-form-urlencoded; charset=UTF-8' also matches; any other
  // type, or a missing field, gives nothing.
  if (type.rfind("application/x-www-form-urlencoded", 0) == 0) {
    httplib::Params fields;
    httplib::detail::parse_query_text(req.body, fields);
    if (auto it = fields.find(name); it != fields.end()) return it->second;
  } else if (req.is_multipart_form_data() && req.has_file(name)) {
    return req.get_file_value(name).content;
  }
  return std::nullopt;
}

std::string current_time_text() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[128];
  // Uses localtime_r so concurrent requests do not share a static tm. strftime returns 0 when the
  // text does not fit, which yields an empty string.
  std::size_t n = std::strftime(buf, sizeof buf, "%H:%M:%S %p • %A, %B %d, %Y", &tm);
  return std::string(buf, n);
}

// Fixed figures, the same on every call; nothing here is measured.
json dashboard_stats() {
  return json{{"active_users", 1234},       {"active_change", "+12%"},
              {"server_load", "67%"},       {"load_change", "-5%"},
              {"response_time", "42ms"},    {"response_change", "+8%"},
              {"database_size", "1.2TB"},   {"db_change", "+2%"}};
}

json flashes_json(Session& session) {
  json list = json::array();
  for (auto& [category, message] : session.take_flashes())
    list.push_back({{"category", category}, {"message", message}, {"is_error", category == "error"}});
  return list;
}

struct PageInfo {
  const char* name;  // also the stylesheet and script names under /static
  const char* title;
  bool assets;       // has a stylesheet and a script of its own
};

// The first character of a user name (a whole UTF-8 sequence), for the avatar.
std::string initial_of(const std::string& name) {
  if (name.empty()) return "?";
  auto lead = static_cast<unsigned char>(name[0]);
  // The lead byte gives the length: below 0x80 one byte, 110xxxxx two, 1110xxxx three, 11110xxx
  // four, and anything else one. "bob" gives "B", while "élan" starts with 0xC3, so len is 2 and
  // "é" is returned unchanged.
  std::size_t len = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3 : (lead >> 3) == 0x1E ? 4 : 1;
  std::string first = name.substr(0, len);
  // Only single-byte initials are upper-cased; multibyte ones are returned as found.
  if (len == 1) first[0] = static_cast<char>(std::toupper(lead));
  return first;
}

// Pages are fragments laid out by base.html: the page is rendered first, then placed in the
// layout with the same context, so a page never repeats the document frame.
void render_page(WebApp& app, httplib::Response& res, const std::string& template_name,
                 const PageInfo& page, json context, Session& session) {
  // Flashes are read once, before either render pass, so the page and the layout see the same
  // list.
  json flashes = flashes_json(session);
  context["page"] = {{"name", page.name},
                     {"title", page.title},
                     {"assets", page.assets},
                     {std::string("is_") + page.name, true},
                     {"initial", initial_of(context.value("username", ""))},
                     {"has_flashes", !flashes.empty()}};
  context["flashes"] = std::move(flashes);
  std::string error;
  auto body = app.templates().render(template_name, context, &error);
  if (!body) {
    app.render(res, template_name, context);  // logs the fault and answers 500
    return;
  }
  // The rendered fragment is handed to base.html as content, alongside every key the page saw.
  context["content"] = *body;
  app.render(res, "base.html", context);
  // Only our own files may load: the pages make no outside requests.
  res.set_header("Content-Security-Policy",
                 "default-src 'self'; img-src 'self' data:; object-src 'none'; base-uri 'self'; "
                 "form-action 'self'; frame-ancestors 'none'");
  // The headers are set only after the layout renders; the failure path above returns without
  // them.
  res.set_header("Cache-Control", "no-store");
}

// The sign-in page has no assets of its own; the two dashboards have a stylesheet and a script
// each.
constexpr PageInfo kLoginPage{"login", "Sign in", false};
constexpr PageInfo kListenerPage{"listener", "Listener dashboard", true};
constexpr PageInfo kComputerAgentPage{"computer_agent", "Computer agent", true};

}  // namespace

bool update_runtime_credentials(const json& username, const json& orsivo_token, const json& person_id) {
  // Two sign-ins at once must not leave one's user name beside the other's token.
  static std::mutex update_mutex;
  const std::pair<const char*, const json*> values[] = {
      {"USERNAME", &username}, {"ORSIVO_TOKEN", &orsivo_token}, {"PERSON_ID", &person_id}};
  try {
    for (const auto& [name, value] : values) {
      // All three values are checked before the lock and before any change, so a non-text or
      // NUL-bearing person id leaves the environment untouched.
      if (!value->is_string())
        throw std::invalid_argument(std::string(name) + " must be text, not " + value->type_name());
      if (value->get_ref<const std::string&>().find('\0') != std::string::npos)
        throw std::invalid_argument(std::string(name) + " contains a NUL character");
    }
    std::lock_guard lock(update_mutex);
    std::vector<std::pair<const char*, std::optional<std::string>>> previous;
    for (const auto& [name, value] : values) {
      // The old value is recorded before each set, including the one that fails. The rollback
      // therefore restores or unsets every name touched so far, the failing one too.
      previous.emplace_back(name, environment().get(name));
      if (!environment().set(name, value->get<std::string>())) {
        for (const auto& [old_name, old_value] : previous) {
          if (old_value) environment().set(old_name, *old_value);
          else environment().unset(old_name);
        }
        throw std::runtime_error(std::string("the environment refused ") + name);
      }
    }
    return true;
  } catch (const std::exception& e) {
    app_log()->error("Failed to update runtime credentials: {}", e.what());
    return false;
  }
}

void register_auth_routes(WebApp& app, std::shared_ptr<LoginLayer> login) {
  auto& server = app.server();

  server.Get("/", [&app](const httplib::Request&, httplib::Response& res) { app.redirect(res, "/login"); });

  server.Get("/login", [&app, login](const httplib::Request& req, httplib::Response& res) {
    // The session is loaded and saved even for a plain view, so whatever render_page changes in it
    // reaches the cookie.
    Session session = login->load_session(req);
    render_page(app, res, "login.html", kLoginPage, json::object(), session);
    login->save_session(req, res, session);
  });

  server.Post("/login", [&app, login](const httplib::Request& req, httplib::Response& res) {
    Session session = login->load_session(req);
    const std::string username = form_field(req, "username").value_or("");
    const std::string access_code = form_field(req, "access_code").value_or("");
    std::optional<Refused> refused;
    // Missing and empty fields are refused alike, before any network call.
    if (username.empty() || access_code.empty()) {
      refused = Refused{"Username and access code are required"};
    } else {
      try {
        refused = authenticate(username, access_code);
      } catch (const NetworkError& e) {
        app_log()->error("Network error during authentication: {}", e.what());
        refused = Refused{"Network error during authentication. Please try again."};
      } catch (const std::exception& e) {
        app_log()->error("Authentication error: {}", e.what());
        refused = Refused{"Authentication failed. Please try again."};
      }
    }
    if (refused) {
      session.flash(refused->message, "error");
      // A refusal re-renders the sign-in page in this response rather than redirecting, so the
      // flash is shown at once.
      render_page(app, res, "login.html", kLoginPage, json::object(), session);
    } else {
      // The user is added to the table only after the credentials are in the environment, and the
      // session keeps just its id.
      User user = login->users().add_if_missing(username);
      app_log()->info("User {} authenticated successfully", username);
      login->login_user(session, user);
      app.redirect(res, "/listener");
    }
    login->save_session(req, res, session);
  });

  server.Get("/listener", login->require_login([&app](const httplib::Request&, httplib::Response& res, SignedIn& in) {
    app_log()->info("User {} accessed the listener dashboard", in.user.username);
    json context{{"current_time", current_time_text()},
                 {"system_status", "Operational"},
                 {"stats", dashboard_stats()},
                 {"username", in.user.username}};
    render_page(app, res, "listener.html", kListenerPage, std::move(context), in.session);
  }));

  server.Get("/computer_agent", login->require_login([&app](const httplib::Request&, httplib::Response& res, SignedIn& in) {
    app_log()->info("User {} accessed the computer agent page", in.user.username);
    json context{{"current_time", current_time_text()},
                 {"system_status", "Operational"},
                 {"username", in.user.username}};
    render_page(app, res, "computer_agent.html", kComputerAgentPage, std::move(context), in.session);
  }));

  // Logout sits behind require_login, so a visitor who is not signed in gets the login-required
  // notice instead. The wrapper saves the session after the id is removed.
  server.Get("/logout", login->require_login([&app, login](const httplib::Request&, httplib::Response& res, SignedIn& in) {
    app_log()->info("User {} logged out", in.user.username);
    login->logout_user(in.session);
    app.redirect(res, "/login");
  }));
}

}  // namespace vantrel
