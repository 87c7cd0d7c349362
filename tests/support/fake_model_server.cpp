/*
 * A loopback HTTP server that imitates several model APIs: OpenAI-style chat completions (also
 * reached through the Azure deployment path), Anthropic messages, Bedrock converse and an OpenAI
 * file list. Each request is first recorded and then checked against the configured API key or a
 * SigV4 signature. Each accepted chat request is answered from a responder callback, then from the
 * queue of scripted replies, then from the fallback. The answer is rendered in that protocol's
 * JSON shape, or as server-sent events when the body asks for "stream": true. All state that tests
 * set or read sits behind one mutex, because the handlers run on the server thread.
 */
#include "support/fake_model_server.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

#include "core/crypto.hpp"

namespace vantrel::test {
namespace {

// Header names are lower-cased when recorded, so RecordedRequest::header() must be given a
// lower-case name.
std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// --- Answers in each protocol's shape -------------------------------------------------------

std::string sse(const json& data, const std::string& event = {}) {
  // One SSE event is an optional event line, one data line, and a blank line that ends it. For
  // example, sse({"a":1}, "ping") gives "event: ping\ndata: {"a":1}\n\n".
  return (event.empty() ? "" : "event: " + event + "\n") + "data: " + data.dump() + "\n\n";
}

// Splits a text in two so streamed answers arrive in several pieces.
std::pair<std::string, std::string> halves(const std::string& s) {
  // For a text of size 5 such as "hello", the halves are "he" and "llo". An empty text gives two
  // empty halves.
  return {s.substr(0, s.size() / 2), s.substr(s.size() / 2)};
}

std::string openai_answer(const ScriptedReply& r, const json& request) {
  // content is JSON null when the reply has tool calls but no text; otherwise it is the text,
  // which may be empty.
  json message = {{"role", "assistant"}, {"content", r.text.empty() && !r.tool_calls.empty() ? json(nullptr) : json(r.text)}};
  if (!r.tool_calls.empty()) {
    json calls = json::array();
    for (const auto& c : r.tool_calls) {
      // The arguments are serialised into a JSON string rather than kept as an object, matching
      // the chat completions shape.
      calls.push_back({{"id", c.id}, {"type", "function"},
                       {"function", {{"name", c.name}, {"arguments", c.args.dump()}}}});
    }
    message["tool_calls"] = calls;
  }
  // The model field echoes the request's "model" or falls back to "fake". Usage counts are fixed
  // placeholders.
  return json{{"id", "chatcmpl-fake"}, {"object", "chat.completion"}, {"created", 0},
              {"model", request.value("model", "fake")},
              {"choices", json::array({{{"index", 0}, {"message", message},
                                        {"finish_reason", r.tool_calls.empty() ? "stop" : "tool_calls"}}})},
              {"usage", {{"prompt_tokens", 1}, {"completion_tokens", 1}, {"total_tokens", 2}}}}
      .dump();
}

std::string openai_stream(const ScriptedReply& r) {
  // finish defaults to null, so every chunk except the last one carries "finish_reason": null.
  auto chunk = [](const json& delta, const json& finish = nullptr) {
    return sse({{"id", "chatcmpl-fake"}, {"object", "chat.completion.chunk"},
                {"choices", json::array({{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}})}});
  };
  // The first chunk only announces the assistant role.
  std::string out = chunk({{"role", "assistant"}, {"content", ""}});
  if (!r.text.empty()) {
    auto [a, b] = halves(r.text);
    out += chunk({{"content", a}}) + chunk({{"content", b}});
  }
  for (size_t i = 0; i < r.tool_calls.size(); ++i) {
    const auto& c = r.tool_calls[i];
    // Each call is sent as two chunks. The first carries the id, type, name and the first half of
    // the arguments. The second carries only the index and the rest, so a client has to join the
    // pieces by index.
    auto [a, b] = halves(c.args.dump());
    out += chunk({{"tool_calls", json::array({{{"index", i}, {"id", c.id}, {"type", "function"},
                                               {"function", {{"name", c.name}, {"arguments", a}}}}})}});
    out += chunk({{"tool_calls", json::array({{{"index", i}, {"function", {{"arguments", b}}}}})}});
  }
  // A final chunk with an empty delta carries the finish reason, and then the "[DONE]" sentinel
  // ends the stream.
  out += chunk(json::object(), r.tool_calls.empty() ? "stop" : "tool_calls");
  return out + "data: [DONE]\n\n";
}

std::string anthropic_answer(const ScriptedReply& r, const json& request) {
  json content = json::array();
  // A text block comes before any tool_use blocks, and tool input stays a JSON object here.
  if (!r.text.empty()) content.push_back({{"type", "text"}, {"text", r.text}});
  for (const auto& c : r.tool_calls) {
    content.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", c.args}});
  }
  return json{{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
              {"model", request.value("model", "fake")}, {"content", content},
              {"stop_reason", r.tool_calls.empty() ? "end_turn" : "tool_use"},
              {"usage", {{"input_tokens", 1}, {"output_tokens", 1}}}}
      .dump();
}

std::string anthropic_stream(const ScriptedReply& r) {
  std::string out = sse({{"type", "message_start"},
                         {"message", {{"id", "msg_fake"}, {"type", "message"}, {"role", "assistant"},
                                      {"content", json::array()}}}}, "message_start");
  // index numbers the content blocks across both text and tool calls. For example, a text and two
  // calls give blocks 0, 1 and 2.
  int index = 0;
  auto block = [&](const json& start, const std::vector<json>& deltas) {
    out += sse({{"type", "content_block_start"}, {"index", index}, {"content_block", start}},
               "content_block_start");
    for (const auto& d : deltas) {
      out += sse({{"type", "content_block_delta"}, {"index", index}, {"delta", d}}, "content_block_delta");
    }
    out += sse({{"type", "content_block_stop"}, {"index", index}}, "content_block_stop");
    ++index;
  };
  if (!r.text.empty()) {
    auto [a, b] = halves(r.text);
    block({{"type", "text"}, {"text", ""}},
          {{{"type", "text_delta"}, {"text", a}}, {{"type", "text_delta"}, {"text", b}}});
  }
  for (const auto& c : r.tool_calls) {
    auto [a, b] = halves(c.args.dump());
    // The tool_use block opens with empty input, and its arguments follow as two partial_json
    // string pieces.
    block({{"type", "tool_use"}, {"id", c.id}, {"name", c.name}, {"input", json::object()}},
          {{{"type", "input_json_delta"}, {"partial_json", a}},
           {{"type", "input_json_delta"}, {"partial_json", b}}});
  }
  // The stop reason travels in message_delta, just before message_stop.
  out += sse({{"type", "message_delta"},
              {"delta", {{"stop_reason", r.tool_calls.empty() ? "end_turn" : "tool_use"}}}},
             "message_delta");
  return out + sse({{"type", "message_stop"}}, "message_stop");
}

// Bedrock answers ignore streaming and carry no model field, because the request is not consulted.
std::string bedrock_answer(const ScriptedReply& r) {
  json content = json::array();
  if (!r.text.empty()) content.push_back({{"text", r.text}});
  for (const auto& c : r.tool_calls) {
    content.push_back({{"toolUse", {{"toolUseId", c.id}, {"name", c.name}, {"input", c.args}}}});
  }
  return json{{"output", {{"message", {{"role", "assistant"}, {"content", content}}}}},
              {"stopReason", r.tool_calls.empty() ? "end_turn" : "tool_use"},
              {"usage", {{"inputTokens", 1}, {"outputTokens", 1}, {"totalTokens", 2}}}}
      .dump();
}

std::string error_body(const std::string& protocol, int status, const std::string& message) {
  // The last shape, with a numeric code, serves openai, azure and openai_files alike.
  if (protocol == "bedrock") return json{{"message", message}}.dump();
  if (protocol == "anthropic") {
    return json{{"type", "error"}, {"error", {{"type", "api_error"}, {"message", message}}}}.dump();
  }
  return json{{"error", {{"message", message}, {"type", "api_error"}, {"code", status}}}}.dump();
}

// --- SigV4 check, written apart from the client's signer so the two keep each other honest --

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  return hex_encode(std::string(reinterpret_cast<char*>(md), n));
}

// Letters, digits and "-_.~" pass through unchanged, and every other byte becomes an upper-case
// %XX. For example, a space becomes %20 and "/" becomes %2F, which is why the caller encodes the
// path one segment at a time.
std::string uri_encode(const std::string& s) {
  std::string out;
  char buf[4];
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::string("-_.~").find(static_cast<char>(c)) != std::string::npos) {
      out += static_cast<char>(c);
    } else {
      std::snprintf(buf, sizeof buf, "%%%02X", c);
      out += buf;
    }
  }
  return out;
}

// Empty when the request's signature is right; else the reason.
std::string check_sigv4(const httplib::Request& req, const std::string& access_key,
                        const std::string& secret, const std::string& region) {
  const std::string auth = req.get_header_value("Authorization");
  // field() returns the text after "Name=" up to the next comma or space, or "" when the name is
  // absent. An empty value then fails one of the checks below.
  auto field = [&](const std::string& name) {
    const size_t at = auth.find(name + "=");
    if (at == std::string::npos) return std::string();
    const size_t start = at + name.size() + 1;
    return auth.substr(start, auth.find_first_of(", ", start) - start);
  };
  const std::string credential = field("Credential");
  const std::string signed_headers = field("SignedHeaders");
  const std::string signature = field("Signature");
  const std::string date = req.get_header_value("X-Amz-Date");
  // X-Amz-Date uses the 16-character compact form, and its first 8 characters are the date used in
  // the scope and the key.
  if (auth.rfind("AWS4-HMAC-SHA256 ", 0) != 0 || date.size() != 16) return "malformed authorization";
  const std::string scope = date.substr(0, 8) + "/" + region + "/bedrock/aws4_request";
  if (credential != access_key + "/" + scope) return "wrong credential scope";
  // These are substring checks, so they confirm only that both names appear somewhere in the list.
  if (signed_headers.find("host") == std::string::npos ||
      signed_headers.find("x-amz-date") == std::string::npos) {
    return "host and x-amz-date must be signed";
  }
  // The wire path is signed encoded once more, segment by segment.
  const std::string wire_path = req.target.substr(0, req.target.find('?'));
  std::string canonical_uri;
  // A leading slash yields an empty first segment, so the encoded path keeps its leading "/".
  for (size_t start = 0;;) {
    const size_t slash = wire_path.find('/', start);
    canonical_uri += uri_encode(wire_path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    canonical_uri += '/';
    start = slash + 1;
  }
  std::string headers_block;
  // The loop uses <=, and semi is clamped to the size, so the last name, which has no ";" after
  // it, is still included. Values are copied exactly as received.
  for (size_t start = 0; start <= signed_headers.size();) {
    const size_t semi = std::min(signed_headers.find(';', start), signed_headers.size());
    const std::string name = signed_headers.substr(start, semi - start);
    headers_block += name + ":" + req.get_header_value(name) + "\n";
    start = semi + 1;
  }
  // The parts are joined in this order: method, URI, an empty query line, the header lines plus a
  // blank line, the signed-header list, and the body hash.
  const std::string canonical = req.method + "\n" + canonical_uri + "\n\n" + headers_block + "\n" +
                                signed_headers + "\n" + sha256_hex(req.body);
  const std::string to_sign =
      "AWS4-HMAC-SHA256\n" + date + "\n" + scope + "\n" + sha256_hex(canonical);
  // The key is derived by chaining HMACs over the date, the region, "bedrock" and "aws4_request",
  // in that order.
  std::string key = hmac_sha256("AWS4" + secret, date.substr(0, 8));
  for (const char* part : {region.c_str(), "bedrock", "aws4_request"}) key = hmac_sha256(key, part);
  return hex_encode(hmac_sha256(key, to_sign)) == signature ? "" : "SignatureDoesNotMatch";
}

}  // namespace

ScriptedReply ScriptedReply::answer(std::string text) {
  ScriptedReply r;
  r.text = std::move(text);
  return r;
}

// An empty id is replaced with a generated one when the reply is taken by next_reply().
ScriptedReply ScriptedReply::tool_call(std::string name, json args, std::string id) {
  ScriptedReply r;
  r.tool_calls.push_back({std::move(name), std::move(args), std::move(id)});
  return r;
}

// Any status outside 200–299 makes handle() send only an error body, so the text and tool calls
// are ignored.
ScriptedReply ScriptedReply::error(int status, std::string message) {
  ScriptedReply r;
  r.status = status;
  r.error_message = std::move(message);
  return r;
}

std::string RecordedRequest::header(const std::string& lower_name) const {
  auto it = headers.find(lower_name);
  return it == headers.end() ? std::string() : it->second;
}

FakeModelServer::FakeModelServer() {
  // The capture groups in the Azure and Bedrock patterns are never read. Azure requests share the
  // OpenAI answer shapes.
  server_.Post("/v1/chat/completions", [this](const auto& q, auto& s) { handle("openai", q, s); });
  server_.Post(R"(/openai/deployments/([^/]+)/chat/completions)",
               [this](const auto& q, auto& s) { handle("azure", q, s); });
  server_.Post("/v1/messages", [this](const auto& q, auto& s) { handle("anthropic", q, s); });
  server_.Post(R"(/model/([^/]+)/converse)", [this](const auto& q, auto& s) { handle("bedrock", q, s); });
  server_.Get("/v1/files", [this](const auto& q, auto& s) { handle("openai_files", q, s); });
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake model server: cannot bind 127.0.0.1");
  // The constructor then yields until the server is running, so a test can connect as soon as
  // construction returns.
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  while (!server_.is_running()) std::this_thread::yield();
}

FakeModelServer::~FakeModelServer() {
  // stop() ends listen_after_bind(), and only after that can the join finish.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeModelServer::url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeModelServer::set_api_key(std::string key) {
  std::lock_guard lock(mutex_);
  api_key_ = std::move(key);
}

void FakeModelServer::set_aws_credentials(std::string access_key_id, std::string secret,
                                          std::string region) {
  std::lock_guard lock(mutex_);
  aws_access_key_id_ = std::move(access_key_id);
  aws_secret_ = std::move(secret);
  aws_region_ = std::move(region);
}

void FakeModelServer::push(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  queue_.push_back(std::move(reply));
}

void FakeModelServer::set_files(json files) {
  std::lock_guard lock(mutex_);
  files_ = std::move(files);
}

// The fallback answers whenever the queue is empty, and it stays in place until it is replaced.
void FakeModelServer::set_fallback(ScriptedReply reply) {
  std::lock_guard lock(mutex_);
  fallback_ = std::move(reply);
  has_fallback_ = true;
}

std::vector<RecordedRequest> FakeModelServer::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeModelServer::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

std::size_t FakeModelServer::pending() const {
  std::lock_guard lock(mutex_);
  return queue_.size();
}

void FakeModelServer::set_responder(Responder responder) {
  std::lock_guard lock(mutex_);
  responder_ = std::move(responder);
}

// The queue is used first and then the fallback. The method returns false only when both are
// empty.
bool FakeModelServer::next_reply(ScriptedReply& reply) {
  std::lock_guard lock(mutex_);
  if (queue_.empty()) {
    if (!has_fallback_) return false;
    reply = fallback_;
  } else {
    reply = std::move(queue_.front());
    queue_.pop_front();
  }
  for (auto& call : reply.tool_calls) {
    // The counter spans the server's whole lifetime. The fallback is copied on each use, so every
    // use gets fresh ids, such as call_1 and then call_2.
    if (call.id.empty()) call.id = "call_" + std::to_string(++next_id_);
  }
  return true;
}

bool FakeModelServer::authorised(const std::string& protocol, const httplib::Request& req,
                                 httplib::Response& res) const {
  // The check runs under the lock, so it always sees one consistent set of credentials.
  std::lock_guard lock(mutex_);
  std::string reason;
  int status = 401;
  if (protocol == "bedrock") {
    // With no secret configured, Bedrock requests are accepted unsigned. In the same way, other
    // protocols skip the key check when no API key is set.
    if (aws_secret_.empty()) return true;
    reason = check_sigv4(req, aws_access_key_id_, aws_secret_, aws_region_);
    status = 403;
  } else {
    if (api_key_.empty()) return true;
    const bool bearer = protocol == "openai" || protocol == "openai_files";
    std::string sent = bearer                  ? req.get_header_value("Authorization")
                       : protocol == "azure"   ? req.get_header_value("api-key")
                                               : req.get_header_value("x-api-key");
    // The "Bearer " prefix is stripped only when it is present. Otherwise the whole header is
    // compared with the key.
    if (bearer && sent.rfind("Bearer ", 0) == 0) sent = sent.substr(7);
    // The rejected key is echoed in the error, so tests can see what the client sent.
    if (sent != api_key_) reason = "Incorrect API key provided: " + sent;
  }
  if (reason.empty()) return true;
  res.status = status;
  res.set_content(error_body(protocol, status, reason), "application/json");
  return false;
}

void FakeModelServer::handle(const std::string& protocol, const httplib::Request& req,
                             httplib::Response& res) {
  RecordedRequest record;
  record.protocol = protocol;
  record.method = req.method;
  record.target = req.target;
  record.path = req.path;
  // Lower-casing the names means a later duplicate that differs only in case overwrites the
  // earlier one.
  for (const auto& [name, value] : req.headers) record.headers[lower(name)] = value;
  for (const auto& [name, value] : req.params) record.query[name] = value;
  record.raw_body = req.body;
  // allow_exceptions is false, so a body that is not JSON is recorded as discarded instead of
  // throwing.
  record.body = json::parse(req.body, nullptr, false);
  {
    std::lock_guard lock(mutex_);
    // The request is recorded before authorisation, so rejected requests also show up in
    // requests().
    requests_.push_back(record);
  }
  if (!authorised(protocol, req, res)) return;
  // The file list never uses the queue, the fallback or the responder.
  if (protocol == "openai_files") {
    std::lock_guard lock(mutex_);
    res.set_content(json{{"object", "list"}, {"data", files_}, {"has_more", false}}.dump(),
                    "application/json");
    return;
  }

  ScriptedReply reply;
  Responder responder;
  {
    std::lock_guard lock(mutex_);
    // The responder is copied under the lock and then called on that copy.
    responder = responder_;
  }
  // Called outside the lock: a responder may look at requests() itself.
  std::optional<ScriptedReply> answered = responder ? responder(record) : std::nullopt;
  // A responder that returns nullopt hands the request on to the queue, so it can answer only the
  // requests it chooses.
  if (answered) {
    reply = std::move(*answered);
  } else if (!next_reply(reply)) {
    // When nothing is left to answer with, the request gets a 500 in the protocol's own error
    // shape.
    reply = ScriptedReply::error(500, "fake model server: no scripted reply left");
  }
  // Scripted headers are sent on error replies as well.
  for (const auto& [name, value] : reply.headers) res.set_header(name, value);
  if (reply.status < 200 || reply.status >= 300) {
    res.status = reply.status;
    res.set_content(error_body(protocol, reply.status, reply.error_message), "application/json");
    return;
  }
  const json& body = record.body;
  // Streaming is chosen only when the body is an object with "stream" set to true.
  const bool stream = body.is_object() && body.value("stream", false);
  // Bedrock never streams.
  if (protocol == "bedrock") {
    res.set_content(bedrock_answer(reply), "application/json");
  } else if (protocol == "anthropic") {
    if (stream) {
      res.set_content(anthropic_stream(reply), "text/event-stream");
    } else {
      res.set_content(anthropic_answer(reply, body), "application/json");
    }
  } else if (stream) {
    res.set_content(openai_stream(reply), "text/event-stream");
  } else {
    res.set_content(openai_answer(reply, body), "application/json");
  }
}

RecordingClock::time_point RecordingClock::now() const {
  std::lock_guard lock(mutex_);
  return now_;
}

void RecordingClock::sleep_for(std::chrono::duration<double> duration) {
  std::lock_guard lock(mutex_);
  sleeps_.push_back(duration.count());
  // Every sleep moves the time by exactly its duration, including zero or negative durations, and
  // records it first.
  now_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(duration);
}

std::vector<double> RecordingClock::sleeps() const {
  std::lock_guard lock(mutex_);
  return sleeps_;
}

}  // namespace vantrel::test
