#pragma once
// A scripted stand-in for the model services on 127.0.0.1 (ephemeral port). It speaks the
// OpenAI chat-completions protocol (plain and server-sent events) and its files list, Azure OpenAI's deployment
// routes, Anthropic's messages API (plain and SSE) and Bedrock's Converse API (checking the
// SigV4 signature against the configured secret). Answers come from a queue shared by all
// protocols; every request is recorded for assertions.
#include <httplib.h>

#include <chrono>
#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/clock.hpp"
#include "core/json.hpp"

namespace vantrel::test {

struct ScriptedToolCall {
  std::string name;
  json args = json::object();
  std::string id;  // empty: one is made up
};

struct ScriptedReply {
  std::string text;
  std::vector<ScriptedToolCall> tool_calls;
  int status = 200;  // not 2xx: an error answer in the protocol's error shape
  std::string error_message;
  std::vector<std::pair<std::string, std::string>> headers;  // extra answer headers

  static ScriptedReply answer(std::string text);
  static ScriptedReply tool_call(std::string name, json args, std::string id = {});
  static ScriptedReply error(int status, std::string message = "scripted failure");
};

struct RecordedRequest {
  std::string protocol;  // "openai", "openai_files", "azure", "anthropic", "bedrock"
  std::string method;
  std::string target;    // path and query as sent
  std::string path;      // decoded path
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, std::string> query;
  std::string raw_body;
  json body;  // discarded when not JSON

  std::string header(const std::string& lower_name) const;
};

class FakeModelServer {
 public:
  FakeModelServer();
  ~FakeModelServer();
  FakeModelServer(const FakeModelServer&) = delete;
  FakeModelServer& operator=(const FakeModelServer&) = delete;

  int port() const { return port_; }
  std::string url() const;                  // http://127.0.0.1:<port>
  std::string openai_base_url() const { return url() + "/v1"; }
  // Anthropic, Azure and Bedrock take the bare origin as their base.

  // Requests carrying another key (Bearer, api-key or x-api-key) get 401, echoing the key
  // they sent as real services partly do. Empty: any key is accepted.
  void set_api_key(std::string key);
  // Bedrock requests must be signed with these; a wrong signature gets 403.
  void set_aws_credentials(std::string access_key_id, std::string secret, std::string region);

  void push(ScriptedReply reply);
  void push_text(std::string text) { push(ScriptedReply::answer(std::move(text))); }
  void push_tool_call(std::string name, json args) {
    push(ScriptedReply::tool_call(std::move(name), std::move(args)));
  }
  // The account's stored files, served by GET /v1/files (OpenAI's list shape, one page).
  void set_files(json files);
  // When the queue is empty, answer with this instead of a 500 (for endless loops).
  void set_fallback(ScriptedReply reply);
  // Answers computed from the request (for a model that must read what it was sent); called
  // on the server's threads, possibly at the same time. Returning nullopt falls back to the
  // queue.
  using Responder = std::function<std::optional<ScriptedReply>(const RecordedRequest&)>;
  void set_responder(Responder responder);

  std::vector<RecordedRequest> requests() const;
  std::size_t request_count() const;
  std::size_t pending() const;

 private:
  void handle(const std::string& protocol, const httplib::Request& req, httplib::Response& res);
  bool authorised(const std::string& protocol, const httplib::Request& req,
                  httplib::Response& res) const;
  bool next_reply(ScriptedReply& reply);

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  mutable std::mutex mutex_;
  std::deque<ScriptedReply> queue_;
  Responder responder_;
  bool has_fallback_ = false;
  ScriptedReply fallback_;
  std::vector<RecordedRequest> requests_;
  json files_ = json::array();
  std::string api_key_;
  std::string aws_access_key_id_;
  std::string aws_secret_;
  std::string aws_region_;
  int next_id_ = 0;
};

// A clock that never waits: sleeps are recorded and move `now` forward.
class RecordingClock final : public Clock {
 public:
  time_point now() const override;
  void sleep_for(std::chrono::duration<double> duration) override;
  std::vector<double> sleeps() const;

 private:
  mutable std::mutex mutex_;
  time_point now_ = std::chrono::system_clock::now();
  std::vector<double> sleeps_;
};

}  // namespace vantrel::test
