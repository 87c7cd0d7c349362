/*
 * Carries out HTTP requests with one libcurl easy handle per call. perform validates the request
 * headers, configures the handle, runs the transfer and turns the curl code into an HttpOutcome.
 * The two callbacks share a Transfer record that points at the result being filled, so a body is
 * either collected into the result or forwarded to a chunk handler that can stop the transfer. The
 * base HttpClient streams by handing over the whole body as one chunk, while CurlHttpClient
 * streams as data arrives. A mutex-guarded shared pointer holds the process-wide client, which is
 * created on first request.
 */
#include "core/http_client.hpp"

#include <curl/curl.h>
#include <strings.h>

#include <algorithm>
#include <cmath>
#include <mutex>

#include "core/log.hpp"
#include "core/url.hpp"

namespace vantrel {

namespace {

// Runs curl_global_init exactly once per process, whichever of the constructor or perform gets
// here first.
void ensure_curl_initialised() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

std::string_view trim(std::string_view text) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; };
  while (!text.empty() && blank(text.front())) text.remove_prefix(1);
  while (!text.empty() && blank(text.back())) text.remove_suffix(1);
  return text;
}

bool iequals(std::string_view a, std::string_view b) {
  return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// Rejecting CR, LF and NUL keeps a value from ending its header line early and starting another
// one.
bool has_line_break(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos ||
         text.find('\0') != std::string_view::npos;
}

// Scheme, host and path only: queries and user info may carry credentials.
std::string loggable_url(std::string_view url) {
  url = url.substr(0, std::min(url.find('?'), url.find('#')));
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return std::string(url);
  const auto host_start = scheme_end + 3;
  const auto at = url.find('@', host_start);
  // An '@' counts only when it comes before the first '/' after the host, so an '@' inside the
  // path is left in place.
  if (at != std::string_view::npos && at < url.find('/', host_start)) {
    return std::string(url.substr(0, host_start)) + std::string(url.substr(at + 1));
  }
  return std::string(url);
}

// Shared by both curl callbacks for one transfer. It lives on perform's stack, which outlives
// curl_easy_perform.
struct Transfer {
  HttpResult* result;
  const HttpChunkHandler* on_chunk;  // nullptr: collect into result->body
  // Set only when the handler returned false, so classify can tell a requested stop apart from
  // other write errors.
  bool cancelled = false;
};

size_t on_body(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  // Returning anything other than length makes curl abort the transfer, and that is how
  // cancellation works.
  const size_t length = size * count;
  if (transfer->on_chunk == nullptr) {
    transfer->result->body.append(data, length);
    return length;
  }
  if (!(*transfer->on_chunk)(std::string_view(data, length))) {
    transfer->cancelled = true;
    return 0;  // makes curl stop with CURLE_WRITE_ERROR
  }
  return length;
}

size_t on_header(char* data, size_t size, size_t count, void* user) {
  auto* transfer = static_cast<Transfer*>(user);
  const size_t length = size * count;
  // curl calls this once per header line with the line ending included, and trim removes it.
  std::string_view line(data, length);
  if (line.starts_with("HTTP/")) {
    // A new response (after 100 Continue or a redirect): only the last one's headers count.
    transfer->result->headers.clear();
    return length;
  }
  const auto colon = line.find(':');
  // Lines without a colon, such as the blank line that ends the headers, are skipped.
  if (colon == std::string_view::npos) return length;
  std::string name(trim(line.substr(0, colon)));
  std::string value(trim(line.substr(colon + 1)));
  auto& headers = transfer->result->headers;
  if (auto it = headers.find(name); it != headers.end()) {
    // Repeated headers are joined, so two Set-Cookie lines a=1 and b=2 become "a=1, b=2".
    it->second += ", " + value;
  } else {
    headers.emplace(std::move(name), std::move(value));
  }
  return length;
}

// Resolve and connect failures leave connection_lost false, because no connection was made. Send
// and receive errors, empty replies, short bodies and HTTP/2 errors set it, because the request
// may already have reached the server.
void classify(CURLcode code, bool cancelled, HttpResult& result) {
  switch (code) {
    case CURLE_OK:
      result.outcome = HttpOutcome::completed;
      return;
    case CURLE_OPERATION_TIMEDOUT:
      result.outcome = HttpOutcome::timed_out;
      return;
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
    case CURLE_COULDNT_CONNECT:
      result.outcome = HttpOutcome::connection_failed;
      return;
    case CURLE_SEND_ERROR:
    case CURLE_RECV_ERROR:
    case CURLE_GOT_NOTHING:
    case CURLE_PARTIAL_FILE:
    case CURLE_HTTP2:
    case CURLE_HTTP2_STREAM:
      result.outcome = HttpOutcome::connection_failed;
      result.connection_lost = true;
      return;
    // This code usually comes from on_body returning 0; without the cancelled flag it counts as a
    // plain failure.
    case CURLE_WRITE_ERROR:
      result.outcome = cancelled ? HttpOutcome::cancelled : HttpOutcome::failed;
      return;
    default:
      result.outcome = HttpOutcome::failed;
      return;
  }
}

struct CurlDeleter {
  void operator()(CURL* curl) const { curl_easy_cleanup(curl); }
};
struct SlistDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};

HttpResult perform(const HttpRequest& request, const HttpChunkHandler* on_chunk) {
  ensure_curl_initialised();
  HttpResult result;
  // Headers are checked before any handle exists, so a bad one returns with outcome failed and
  // status 0.
  for (const auto& [name, value] : request.headers) {
    if (name.empty() || has_line_break(name) || has_line_break(value) ||
        name.find(':') != std::string::npos) {
      result.error = "invalid header name or value";
      return result;
    }
  }
  std::unique_ptr<CURL, CurlDeleter> curl(curl_easy_init());
  if (!curl) {
    result.error = "could not create a curl handle";
    return result;
  }
  CURL* handle = curl.get();
  const std::string url = append_query(request.url, request.query);
  // curl writes its detailed message here; zero-filling the buffer means an empty first byte shows
  // that no message was written.
  char error_text[CURL_ERROR_SIZE] = {0};
  Transfer transfer{&result, on_chunk};

  curl_easy_setopt(handle, CURLOPT_URL, url.c_str());
  curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);  // no SIGALRM for resolver time-outs
  curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, error_text);
  // Allows only http and https, both for the first URL and for every redirect, so a Location
  // header cannot switch to another scheme.
  curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, request.follow_redirects ? 1L : 0L);
  curl_easy_setopt(handle, CURLOPT_MAXREDIRS, 10L);
  curl_easy_setopt(handle, CURLOPT_ACCEPT_ENCODING, "");  // every encoding curl can decode
  curl_easy_setopt(handle, CURLOPT_USERAGENT, "vantrel-client/1.0");
  curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, on_body);
  curl_easy_setopt(handle, CURLOPT_WRITEDATA, &transfer);
  curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, on_header);
  curl_easy_setopt(handle, CURLOPT_HEADERDATA, &transfer);
  if (request.timeout_seconds) {
    // Converts seconds to milliseconds, rounded and at least 1, because 0.0004 s would round to 0,
    // which curl reads as no limit. The same value caps the connect phase.
    const long ms = std::max(1L, std::lround(*request.timeout_seconds * 1000.0));
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, ms);
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS, ms);
  }

  const std::string& method = request.method;
  // HEAD is tested first, so its body is never sent. Any other method with a body, or a POST, PUT
  // or PATCH even with an empty body, takes the body branch, so a DELETE with a body goes out as a
  // custom method carrying it.
  const bool sends_body = !request.body.empty() || iequals(method, "POST") ||
                          iequals(method, "PUT") || iequals(method, "PATCH");
  if (iequals(method, "HEAD")) {
    curl_easy_setopt(handle, CURLOPT_NOBODY, 1L);
  } else if (sends_body) {
    // curl does not copy POSTFIELDS, so request.body must stay unchanged until curl_easy_perform
    // returns.
    curl_easy_setopt(handle, CURLOPT_POSTFIELDS, request.body.data());
    curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(request.body.size()));
    // POSTFIELDS makes the method POST, and any other method name overrides it while keeping the
    // body.
    if (!iequals(method, "POST")) curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  } else if (!iequals(method, "GET")) {
    curl_easy_setopt(handle, CURLOPT_CUSTOMREQUEST, method.c_str());
  }

  curl_slist* raw_list = nullptr;
  bool has_content_type = false;
  for (const auto& [name, value] : request.headers) {
    has_content_type = has_content_type || iequals(name, "Content-Type");
    // "Name;" is curl's way to send a header with an empty value.
    const std::string line = value.empty() ? name + ";" : name + ": " + value;
    // curl_slist_append copies each line, so the temporary string can go, but the list itself must
    // outlive the transfer.
    raw_list = curl_slist_append(raw_list, line.c_str());
  }
  // No invented form Content-Type for raw bodies, and no 100-continue round trip.
  if (sends_body && !has_content_type) raw_list = curl_slist_append(raw_list, "Content-Type:");
  raw_list = curl_slist_append(raw_list, "Expect:");
  // Frees the list when perform returns, after curl_easy_perform has finished with it.
  std::unique_ptr<curl_slist, SlistDeleter> header_list(raw_list);
  curl_easy_setopt(handle, CURLOPT_HTTPHEADER, header_list.get());

  const CURLcode code = curl_easy_perform(handle);
  // Read even on failure: status stays 0 when no response line arrived, and otherwise holds the
  // last response's code.
  curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &result.status);
  classify(code, transfer.cancelled, result);
  if (code != CURLE_OK) {
    // Prefers curl's specific message from the error buffer and falls back to the generic text for
    // the code.
    result.error = error_text[0] != '\0' ? error_text : curl_easy_strerror(code);
  }
  // The URL goes through loggable_url, so query strings and user info stay out of the log.
  get_logger("HttpClient")
      ->debug("{} {} -> {}", method, loggable_url(request.url), result.describe());
  return result;
}

// Guards default_client.
std::mutex default_client_mutex;
// Stays empty until first requested, and again after set_default_http_client(nullptr).
std::shared_ptr<HttpClient> default_client;

}  // namespace

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return ::strcasecmp(a.c_str(), b.c_str()) < 0;
}

// With the compact form, an object with a = 1 and b = 2 gives the body {"a": 1, "b": 2}.
HttpRequest& HttpRequest::set_json_body(const json& value) {
  body = dump_json(value);
  return set_header("Content-Type", "application/json");
}

HttpRequest& HttpRequest::set_header(const std::string& name, const std::string& value) {
  // Removes every case-insensitive match first, so set_header("content-type", x) replaces an
  // earlier "Content-Type"; the new header then moves to the end of the sending order.
  std::erase_if(headers, [&](const auto& field) { return iequals(field.first, name); });
  headers.emplace_back(name, value);
  return *this;
}

json HttpResult::json_body() const { return parse_json_or_discarded(body); }

std::string HttpResult::describe() const {
  switch (outcome) {
    case HttpOutcome::completed:
      return "HTTP " + std::to_string(status);
    case HttpOutcome::timed_out:
      return "timed out: " + error;
    case HttpOutcome::connection_failed:
      return (connection_lost ? "connection lost: " : "connection failed: ") + error;
    case HttpOutcome::cancelled:
      return "cancelled";
    case HttpOutcome::failed:
      break;
  }
  return "request failed: " + error;
}

// Collects the whole body through send, then offers it as one chunk. A false return marks the
// result cancelled even though the exchange completed, and the body is always cleared to match
// real streaming sends.
HttpResult HttpClient::send_streaming(const HttpRequest& request,
                                      const HttpChunkHandler& on_chunk) {
  HttpResult result = send(request);
  if (result.completed() && !result.body.empty()) {
    if (!on_chunk(result.body)) result.outcome = HttpOutcome::cancelled;
  }
  result.body.clear();
  return result;
}

CurlHttpClient::CurlHttpClient() { ensure_curl_initialised(); }

HttpResult CurlHttpClient::send(const HttpRequest& request) { return perform(request, nullptr); }

HttpResult CurlHttpClient::send_streaming(const HttpRequest& request,
                                          const HttpChunkHandler& on_chunk) {
  return perform(request, &on_chunk);
}

std::shared_ptr<HttpClient> default_http_client() {
  std::lock_guard lock(default_client_mutex);
  // Created lazily here, including after a reset to nullptr.
  if (!default_client) default_client = std::make_shared<CurlHttpClient>();
  return default_client;
}

void set_default_http_client(std::shared_ptr<HttpClient> client) {
  std::lock_guard lock(default_client_mutex);
  default_client = std::move(client);
}

}  // namespace vantrel
