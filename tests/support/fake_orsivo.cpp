/*
 * Serves canned HTTP replies to tests from a loopback server running on its own thread. The
 * constructor binds an ephemeral port and sends every method and path to handle(). handle()
 * records each request and answers with the script that reply() stored under the exact method and
 * raw path. Scripts and the request log share one mutex, so a test can script and inspect while
 * the server thread answers.
 */
#include "support/fake_orsivo.hpp"

#include <chrono>
#include <stdexcept>

namespace vantrel::test {

std::string FakeOrsivoRequest::header(const std::string& name) const {
  // httplib::Headers compares names case-insensitively.
  const auto it = headers.find(name);
  return it == headers.end() ? std::string() : it->second;
}

FakeOrsivo::FakeOrsivo() {
  const auto handler = [this](const httplib::Request& req, httplib::Response& res) {
    handle(req, res);
  };
  // One catch-all pattern per method routes every path to handle(), so unscripted routes are still
  // recorded and then answered with 404.
  server_.Get(".*", handler);
  server_.Post(".*", handler);
  server_.Put(".*", handler);
  server_.Patch(".*", handler);
  server_.Delete(".*", handler);
  // bind_to_any_port picks a free port and returns it; zero or less means binding failed.
  port_ = server_.bind_to_any_port("127.0.0.1");
  if (port_ <= 0) throw std::runtime_error("fake Orsivo: cannot bind to 127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // stop() is a no-op until the accept loop runs, so a quick destruction would hang.
  while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeOrsivo::~FakeOrsivo() {
  // stop() ends the accept loop, which lets the join below return.
  server_.stop();
  if (thread_.joinable()) thread_.join();
}

std::string FakeOrsivo::base_url() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeOrsivo::reply(const std::string& method, const std::string& path,
                       FakeOrsivoReply reply) {
  std::lock_guard lock(mutex_);
  replies_[{method, path}] = std::move(reply);
}

void FakeOrsivo::reply_json(const std::string& method, const std::string& path,
                            const json& body, int status) {
  reply(method, path, {status, body.dump(), "application/json"});
}

std::vector<FakeOrsivoRequest> FakeOrsivo::requests() const {
  std::lock_guard lock(mutex_);
  return requests_;
}

std::size_t FakeOrsivo::request_count() const {
  std::lock_guard lock(mutex_);
  return requests_.size();
}

void FakeOrsivo::handle(const httplib::Request& req, httplib::Response& res) {
  // `target` is the request line's text; `path` would be decoded already.
  FakeOrsivoRequest seen{req.method, req.target, "", req.headers, req.body};
  // "/items/a%20b?x=1" becomes path "/items/a%20b" and query "x=1"; a target without '?' keeps an
  // empty query.
  if (const auto mark = seen.path.find('?'); mark != std::string::npos) {
    seen.query = seen.path.substr(mark + 1);
    seen.path.resize(mark);
  }
  // This is the answer when nothing is scripted for the route; the request is still recorded
  // below.
  FakeOrsivoReply reply{404, R"({"detail": "Not Found"})"};
  {
    std::lock_guard lock(mutex_);
    if (const auto it = replies_.find({seen.method, seen.path}); it != replies_.end()) {
      reply = it->second;
    }
    requests_.push_back(std::move(seen));
  }
  // The lock is already released here, so a delayed reply holds up neither other requests nor
  // calls to requests().
  if (reply.delay_seconds > 0) {
    std::this_thread::sleep_for(std::chrono::duration<double>(reply.delay_seconds));
  }
  res.status = reply.status;
  res.set_content(reply.body, reply.content_type);
}

}  // namespace vantrel::test
