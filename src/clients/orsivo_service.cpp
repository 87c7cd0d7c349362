/*
 * Fetches JSON secrets from the Orsivo service. The two public getters pick the base URL and the
 * header name, and fetch does the rest: it resolves the token, sends one GET with the configured
 * timeout and turns each failure into one logged line and nullopt. The client, store and both base
 * URLs are fixed at construction; only the token is looked up per request.
 */
#include "clients/orsivo_service.hpp"

#include "config/service_addresses.hpp"

#include <exception>
#include <utility>

#include "core/environment.hpp"
#include "core/log.hpp"

namespace vantrel {

namespace {

auto logger() { return get_logger("OrsivoService"); }

}  // namespace

OrsivoService::OrsivoService() : OrsivoService(OrsivoServiceOptions{}) {}

// base_url_ reads config_, so config_ must stay declared before base_url_ in the class;
// initializers run in declaration order, not in the order written here.
OrsivoService::OrsivoService(OrsivoServiceOptions options)
    : http_(options.http ? std::move(options.http) : default_http_client()),
      config_(options.config ? options.config : &get_config()),
      base_url_(config_->get_text("ORSIVO_BASE_URL")),
      public_base_url_(options.public_base_url.empty() ? orsivo_public_base_url() : std::move(options.public_base_url)),
      timeout_seconds_(options.timeout_seconds) {}

std::optional<std::string> OrsivoService::get_current_token() const {
  // An ORSIVO_TOKEN set to empty text in the environment does not hide the stored one.
  std::string token = environment().get_or("ORSIVO_TOKEN", "");
  if (token.empty()) token = config_->get_text("ORSIVO_TOKEN");
  if (token.empty()) return std::nullopt;
  return token;
}

std::optional<json> OrsivoService::get_plugin_secure_credentials(
    const std::string& person_id) const {
  // Plug-in credentials use the API base and the capitalised header name, unlike node credentials.
  return fetch(base_url_ + orsivo::plugin_credentials_path(person_id), "Authorization",
               "plugin credentials for person " + person_id);
}

std::optional<json> OrsivoService::get_node_secure_credentials(const std::string& node_id) const {
  // The service spells this header in lower case here; header names are case-insensitive
  // on the wire, so this is cosmetic.
  return fetch(public_base_url_ + orsivo::node_credentials_path(node_id), "authorization",
               "node credentials for node " + node_id);
}

std::optional<json> OrsivoService::fetch(const std::string& url, const char* authorization_header,
                                         const std::string& what) const {
  const auto token = get_current_token();
  if (!token) {
    logger()->error("ORSIVO_TOKEN not configured");
    return std::nullopt;
  }
  std::string error;
  try {
    HttpRequest request;
    request.url = url;
    request.headers = {{"accept", "application/json"}, {authorization_header, *token}};
    request.timeout_seconds = timeout_seconds_;
    const HttpResult result = http_->send(request);
    if (!result.ok()) {
      // describe() names the status or the transport failure, never headers or body.
      error = result.describe();
    } else {
      json body = result.json_body();
      // A discarded value here is taken as a body that did not parse.
      if (!body.is_discarded()) return body;
      error = "reply is not JSON";
    }
  } catch (const std::exception& e) {
    error = e.what();
  }
  // The three failure paths (status or transport, bad JSON, exception) meet here, so each failed
  // fetch logs exactly one line.
  logger()->error("Error fetching {}: {}", what, error);
  return std::nullopt;
}

}  // namespace vantrel
