#pragma once
// A stand-in on 127.0.0.1 for both services a sign-in talks to: the authentication service
// (POST /api/auth/access-code) and the Orsivo token exchange
// (POST /node-secure-credentials/auth/token). One instance can serve as both base URLs.
//
// Unless scripted otherwise it accepts every user name and access code and answers with tokens
// derived from the name, so tests can look for them: "service-token-<name>",
// "person-token-<name>", person id "person-<name>", Orsivo token "orsivo-token-<name>".
#include <httplib.h>

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace vantrel::test {

struct FakeAuthReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
};

struct FakeAuthRequest {
  std::string path;
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;  // "" when absent
  json json_body() const;                               // discarded when not JSON
};

class FakeAuthService {
 public:
  static constexpr const char* kAccessCodePath = "/api/auth/access-code";
  static constexpr const char* kTokenExchangePath = "/node-secure-credentials/auth/token";

  FakeAuthService();  // listening when constructed
  ~FakeAuthService();
  FakeAuthService(const FakeAuthService&) = delete;
  FakeAuthService& operator=(const FakeAuthService&) = delete;

  std::string base_url() const;  // "http://127.0.0.1:<port>"
  int port() const { return port_; }

  // Fixed replies instead of the accepting defaults; nullopt restores the default.
  void script_access_code(std::optional<FakeAuthReply> reply);
  void script_token_exchange(std::optional<FakeAuthReply> reply);

  std::vector<FakeAuthRequest> requests() const;
  std::size_t count(const std::string& path) const;
  void clear_requests();

 private:
  void handle(const httplib::Request& req, httplib::Response& res);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::optional<FakeAuthReply> access_code_reply_;
  std::optional<FakeAuthReply> token_reply_;
  std::vector<FakeAuthRequest> requests_;
};

}  // namespace vantrel::test
