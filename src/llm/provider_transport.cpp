/*
 * Sends provider HTTP requests with retry and back-off, and turns failures into ChatError messages
 * with secrets scrubbed. send rebuilds the request, and when streaming the chunk handler, on every
 * attempt. Connection failures, timeouts and retryable statuses are retried until max_retries is
 * spent, then error_from describes the failure. resolve_base_url picks an endpoint from
 * configuration, environment or fallback.
 */
#include "llm/provider_transport.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/environment.hpp"
#include "core/log.hpp"

namespace vantrel::llm {
namespace {

bool retryable(const HttpResult& result) {
  if (result.outcome == HttpOutcome::connection_failed ||
      result.outcome == HttpOutcome::timed_out) {
    return true;
  }
  // Any other incomplete outcome is final.
  if (!result.completed()) return false;
  const long s = result.status;
  // 408, 409, 429 and any 5xx are retried, while every other status is final.
  return s == 408 || s == 409 || s == 429 || s >= 500;
}

// Back-off before retry number `attempt` (1-based): the server's Retry-After when it is a
// small number of seconds, else 0.5 s doubled per attempt, at most 8 s.
double backoff_seconds(const HttpResult& result, int attempt) {
  if (auto it = result.headers.find("retry-after"); it != result.headers.end()) {
    char* end = nullptr;
    const double value = std::strtod(it->second.c_str(), &end);
    // A value that is not numeric, is negative or exceeds 60 seconds falls back to the doubling
    // schedule.
    if (end != it->second.c_str() && value >= 0 && value <= 60) return value;
  }
  // Retry 1 waits 0.5 s, retry 2 waits 1 s and retry 3 waits 2 s. Retry 5 reaches 8 s, and later
  // retries stay at 8 s.
  return std::min(8.0, 0.5 * (1 << (attempt - 1)));
}

// The provider's own error description from a JSON error body, or a cut of the raw text.
std::string body_detail(const std::string& body) {
  const json parsed = parse_json_or_discarded(body);
  if (!parsed.is_discarded() && parsed.is_object()) {
    if (auto e = parsed.find("error"); e != parsed.end()) {
      if (e->is_object() && e->contains("message") && (*e)["message"].is_string()) {
        return (*e)["message"].get<std::string>();
      }
      if (e->is_string()) return e->get<std::string>();
    }
    for (const char* key : {"message", "Message"}) {
      if (auto m = parsed.find(key); m != parsed.end() && m->is_string()) {
        return m->get<std::string>();
      }
    }
  }
  // With no known message field, or a body that is not JSON, this returns the first 300 characters
  // with newlines flattened to spaces.
  std::string cut = body.substr(0, 300);
  std::replace(cut.begin(), cut.end(), '\n', ' ');
  return cut;
}

}  // namespace

ProviderTransport::ProviderTransport(std::string provider, TransportOptions options,
                                     std::vector<std::string> secrets)
    : provider_(std::move(provider)), options_(std::move(options)) {
  // A missing HTTP client or clock is replaced by the default.
  if (!options_.http) options_.http = default_http_client();
  if (!options_.clock) options_.clock = system_clock();
  for (auto& s : secrets) {
    // Empty secrets are dropped, since an empty string would be found at every position.
    if (!s.empty()) secrets_.push_back(std::move(s));
  }
}

std::string ProviderTransport::scrub(std::string text) const {
  for (const auto& secret : secrets_) {
    // Each occurrence of each secret becomes "***", e.g. key "sk1" in "bad sk1" gives "bad ***".
    for (size_t at = text.find(secret); at != std::string::npos; at = text.find(secret, at)) {
      text.replace(at, secret.size(), "***");
    }
  }
  return text;
}

ChatError ProviderTransport::error(long status, const std::string& detail) const {
  ChatError e;
  e.provider = provider_;
  e.status = status;
  // Status 0 leaves out the HTTP part, while 429 with "slow down" gives "OpenAI error (HTTP 429):
  // slow down".
  e.message = provider_ + " error" +
              (status ? " (HTTP " + std::to_string(status) + ")" : std::string()) + ": " +
              scrub(detail);
  return e;
}

ChatError ProviderTransport::error_from(const HttpResult& result, const std::string& body) const {
  // A request that never completed has no status, so it is reported with 0.
  if (!result.completed()) return error(0, "request failed: " + result.describe());
  if (result.status == 401 || result.status == 403) {
    // Providers echo parts of a rejected key in their text; say only what happened.
    return error(result.status, "authentication failed (check the API key or credentials)");
  }
  return error(result.status, body_detail(body));
}

TransportResponse ProviderTransport::send(
    const std::function<HttpRequest()>& make_request,
    const std::function<HttpChunkHandler()>& make_handler) const {
  auto log = get_logger("LLM");
  TransportResponse response;
  for (int attempt = 0;; ++attempt) {
    HttpRequest request = make_request();
    request.timeout_seconds = options_.timeout_seconds;
    std::string raw;  // kept for the error text of a failed streaming answer
    bool delivered = false;
    if (make_handler) {
      HttpChunkHandler inner = make_handler();
      response.http = options_.http->send_streaming(
          request, [&](std::string_view chunk) {
            // Only the first 65536 bytes of a streamed answer are kept, enough for error detail
            // without holding a whole long answer.
            if (raw.size() < 65536) raw.append(chunk.substr(0, 65536 - raw.size()));
            delivered = true;
            return inner(chunk);
          });
    } else {
      response.http = options_.http->send(request);
      raw = response.http.body;
    }
    if (response.http.ok()) {
      response.ok = true;
      return response;
    }
    // Once a 2xx stream has delivered chunks, the handler has already acted on them, so retrying
    // would repeat them and the failure is reported instead.
    const bool stream_started =
        delivered && response.http.status >= 200 && response.http.status < 300;
    if (attempt < options_.max_retries && retryable(response.http) && !stream_started) {
      // attempt + 1 is the 1-based retry number. The log counts the first try as well, so it shows
      // attempt + 2 of max_retries + 1.
      const double wait = backoff_seconds(response.http, attempt + 1);
      log->warn("⚠️ [{}] {}; retrying in {:.1f} s (attempt {} of {})", provider_,
                response.http.describe(), wait, attempt + 2, options_.max_retries + 1);
      // The wait goes through the injected clock rather than a direct sleep.
      options_.clock->sleep_for(std::chrono::duration<double>(wait));
      continue;
    }
    response.error = error_from(response.http, raw);
    return response;
  }
}

std::string resolve_base_url(const std::string& configured, const std::string& env_name,
                             const std::string& fallback) {
  std::string url = configured;
  if (url.empty() && !env_name.empty()) url = environment().get_or(env_name, "");
  if (url.empty()) url = fallback;
  while (!url.empty() && url.back() == '/') url.pop_back();
  return url;
}

}  // namespace vantrel::llm
