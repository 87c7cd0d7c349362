/*
 * A loopback HTTP server that every POST reaches, whatever its path. It records each request and
 * answers the access-code and token-exchange paths either with a reply set by a test or with
 * tokens built from the name in the body. The server listens on its own thread from construction
 * until destruction. One mutex guards the scripted replies and the request log, because the
 * handler runs on that thread while the test calls the script and query methods from its own
 * thread.
 */
#include "support/fake_auth_service.hpp"

#include <stdexcept>

namespace vantrel::test {

std::string FakeAuthRequest::header(const std::string& name) const {
  auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

json FakeAuthRequest::json_body() const { return parse_json_or_discarded(body); }

FakeAuthService::FakeAuthService() {
  // The ".*" pattern sends every POST path to handle(), so requests to unknown paths are also
  // recorded before they get their 404.
  server_.Post(".*", [this](const httplib::Request& req, httplib::Response& res) { handle(req, res); });
  // Port 0 semantics: the OS picks a free port, and base_url() reports it.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake authentication service: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
}

FakeAuthService::~FakeAuthService() {
  // stop() must come first, because listen_after_bind() does not return until the server is
  // stopped, so join() would otherwise wait forever.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeAuthService::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeAuthService::script_access_code(std::optional<FakeAuthReply> reply) {
  std::lock_guard lock(mutex_);
  access_code_reply_ = std::move(reply);
}

void FakeAuthService::script_token_exchange(std::optional<FakeAuthReply> reply) {
  std::lock_guard lock(mutex_);
  token_reply_ = std::move(reply);
}

std::vector<FakeAuthRequest> FakeAuthService::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeAuthService::count(const std::string& path) const {
  std::lock_guard lock(mutex_);
  std::size_t n = 0;
  for (const auto& r : requests_) n += r.path == path;
  return n;
}

void FakeAuthService::clear_requests() {
  std::lock_guard lock(mutex_);
  requests_.clear();
}

void FakeAuthService::handle(const httplib::Request& req, httplib::Response& res) {
  FakeAuthRequest seen{req.path, req.headers, req.body};
  std::optional<FakeAuthReply> scripted;
  {
    std::lock_guard lock(mutex_);
    requests_.push_back(seen);
    // The reply is copied while the lock is held, so a script changed by the test during this
    // request cannot affect the answer being built.
    if (req.path == kAccessCodePath) scripted = access_code_reply_;
    if (req.path == kTokenExchangePath) scripted = token_reply_;
  }
  // A scripted reply replaces the default whatever the body holds, and it sets the status and
  // content type too.
  if (scripted) {
    res.status = scripted->status;
    res.set_content(scripted->body, scripted->content_type);
    return;
  }
  json body = seen.json_body();
  // A body that is not JSON parses as discarded, which is not an object, so it falls through to
  // the refusal branch.
  if (req.path == kAccessCodePath && body.is_object() && body.value("username", "") != "") {
    const std::string name = body["username"].get<std::string>();
    json reply{{"token", "service-token-" + name},
               {"person", {{"person_token", "person-token-" + name}, {"person_id", "person-" + name}}}};
    res.set_content(reply.dump(), "application/json");
  } else if (req.path == kTokenExchangePath && body.is_object() && body.value("person_token", "") != "") {
    // The person token carries the name, so the Orsivo token does too.
    std::string person_token = body["person_token"].get<std::string>();
    // 13 is the length of "person-token-". For example, "person-token-u1" gives "u1" and then
    // "orsivo-token-u1". Any other token is used whole.
    std::string name = person_token.substr(person_token.rfind("person-token-", 0) == 0 ? 13 : 0);
    res.set_content(json{{"token", "orsivo-token-" + name}}.dump(), "application/json");
  } else {
    // The two known paths refuse a bad body with 401, and every other path gets 404.
    res.status = req.path == kAccessCodePath || req.path == kTokenExchangePath ? 401 : 404;
    res.set_content(R"({"detail": "refused"})", "application/json");
  }
}

}  // namespace vantrel::test
