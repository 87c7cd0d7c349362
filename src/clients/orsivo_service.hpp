#pragma once
// Fetches the secrets the Orsivo service keeps for the signed-in person: a node's provider
// and cloud keys, and the person's plug-in credentials. Failures are logged once (never with
// the token or the credentials) and end in nullopt. Holds no mutable state, so one instance
// serves any number of threads.
#include <memory>
#include <optional>
#include <string>

#include "clients/orsivo_api.hpp"
#include "config/setup_config.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"

namespace vantrel {

struct OrsivoServiceOptions {
  std::shared_ptr<HttpClient> http;  // nullptr: default_http_client()
  SetupConfig* config = nullptr;     // nullptr: get_config()
  // Where node credentials are fetched; empty: the built-in public base.
  std::string public_base_url;
  // A bound rather than none: a silent server must not hold a node task forever.
  double timeout_seconds = 60;
};

class OrsivoService {
 public:
  OrsivoService();
  explicit OrsivoService(OrsivoServiceOptions options);

  // ORSIVO_TOKEN from the environment when non-empty, else from the store; nullopt when
  // neither has one. Looked up per call, so a sign-in takes effect at the next request.
  std::optional<std::string> get_current_token() const;

  // The parsed reply, unchecked; nullopt on a missing token, a non-2xx status, a transport
  // failure or a body that is not JSON.
  std::optional<json> get_plugin_secure_credentials(const std::string& person_id) const;
  std::optional<json> get_node_secure_credentials(const std::string& node_id) const;

  // ORSIVO_BASE_URL as it was at construction.
  const std::string& base_url() const { return base_url_; }

 private:
  // One GET with the token; `what` names the subject in the error line.
  std::optional<json> fetch(const std::string& url, const char* authorization_header,
                            const std::string& what) const;

  std::shared_ptr<HttpClient> http_;
  SetupConfig* config_;
  std::string base_url_;
  std::string public_base_url_;
  double timeout_seconds_;
};

}  // namespace vantrel
