#pragma once
// Outbound HTTP. Callers build an HttpRequest and get an HttpResult that tells a completed
// exchange (any status) apart from a time-out, a connection failure and other errors; nothing
// here throws. Requests go through the HttpClient interface so tests can substitute a fake.
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel {

using HttpFields = std::vector<std::pair<std::string, std::string>>;

struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};
// Response headers by case-insensitive name; repeated headers are joined with ", ".
using HttpHeaders = std::map<std::string, std::string, CaseInsensitiveLess>;

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  HttpFields query;    // appended to `url` in this order, percent-encoded
  HttpFields headers;  // sent in this order
  std::string body;
  std::optional<double> timeout_seconds;  // whole exchange, connect included; nullopt = none
  bool follow_redirects = true;

  // Sets `body` to the compact JSON text and the Content-Type to application/json.
  HttpRequest& set_json_body(const json& value);
  // Replaces every header named `name` (case-insensitively) with one `name: value`.
  HttpRequest& set_header(const std::string& name, const std::string& value);
};

enum class HttpOutcome {
  completed,          // a response arrived; see `status`
  timed_out,          // the time-out ran out, while connecting or later
  connection_failed,  // could not resolve / connect, or the connection broke mid-exchange
  cancelled,          // a streaming handler asked to stop
  failed,             // anything else (bad URL, TLS failure, ...); see `error`
};

struct HttpResult {
  HttpOutcome outcome = HttpOutcome::failed;
  long status = 0;
  HttpHeaders headers;
  std::string body;   // empty for streaming sends: the handler received it
  std::string error;  // curl's description for every outcome but `completed`
  // For `connection_failed`: true when the connection was made and then lost (reset, peer
  // closed without an answer), so the server may have seen the request.
  bool connection_lost = false;

  bool completed() const { return outcome == HttpOutcome::completed; }
  // A completed exchange with a 2xx status.
  bool ok() const { return completed() && status >= 200 && status < 300; }
  // The body parsed as JSON, or a discarded value when it is not JSON.
  json json_body() const;
  // A short description for logs and error texts: "HTTP 404", "timed out: ...".
  std::string describe() const;
};

// Receives each piece of the response body as it arrives; return false to stop the transfer.
using HttpChunkHandler = std::function<bool(std::string_view chunk)>;

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  virtual HttpResult send(const HttpRequest& request) = 0;
  // Delivers the body piecewise to `on_chunk` instead of collecting it. Status and headers are
  // in the result. The default sends normally and hands over the body as one piece.
  virtual HttpResult send_streaming(const HttpRequest& request, const HttpChunkHandler& on_chunk);
};

// libcurl-backed client; safe to use from many threads at once (one easy handle per send).
class CurlHttpClient final : public HttpClient {
 public:
  CurlHttpClient();
  HttpResult send(const HttpRequest& request) override;
  HttpResult send_streaming(const HttpRequest& request, const HttpChunkHandler& on_chunk) override;
};

// The process-wide client (a CurlHttpClient unless replaced). Replacing is for tests and
// start-up; passing nullptr restores the curl client.
std::shared_ptr<HttpClient> default_http_client();
void set_default_http_client(std::shared_ptr<HttpClient> client);

}  // namespace vantrel
