#pragma once
// The HTTP exchange shared by every provider: retries of transient failures with back-off on
// the injectable clock, and error texts that name the provider and status but never a secret.
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "llm/chat_model.hpp"

namespace vantrel::llm {

struct TransportOptions {
  std::shared_ptr<HttpClient> http;  // null: default_http_client()
  std::shared_ptr<Clock> clock;      // null: system_clock()
  int max_retries = 2;               // attempts after the first for 408/409/429/5xx/no answer
  std::optional<double> timeout_seconds = 600.0;
};

struct TransportResponse {
  bool ok = false;
  HttpResult http;  // the last attempt's result
  ChatError error;  // when !ok
};

class ProviderTransport {
 public:
  ProviderTransport(std::string provider, TransportOptions options,
                    std::vector<std::string> secrets);

  // Sends the request made by `make_request` (called anew for each attempt, so a signature
  // can carry a fresh date). When `make_handler` is set the body is streamed to a handler it
  // makes per attempt; a stream that already delivered data is not retried.
  TransportResponse send(const std::function<HttpRequest()>& make_request,
                         const std::function<HttpChunkHandler()>& make_handler = nullptr) const;

  // An error value naming the provider; `detail` is scrubbed of secrets.
  ChatError error(long status, const std::string& detail) const;
  const std::string& provider() const { return provider_; }

 private:
  ChatError error_from(const HttpResult& result, const std::string& body) const;
  std::string scrub(std::string text) const;

  std::string provider_;
  TransportOptions options_;
  std::vector<std::string> secrets_;
};

// The provider's base URL: `configured` when set, else the environment variable, else
// `fallback`; without a trailing slash.
std::string resolve_base_url(const std::string& configured, const std::string& env_name,
                             const std::string& fallback);

}  // namespace vantrel::llm
