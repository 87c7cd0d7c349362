#pragma once
// A stand-in for the Orsivo service on 127.0.0.1: canned replies by method and raw path,
// and a record of every request it received. Unscripted requests get 404.
#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel::test {

struct FakeOrsivoReply {
  int status = 200;
  std::string body;
  std::string content_type = "application/json";
  double delay_seconds = 0;  // held back this long, to exercise callers' time-outs
};

struct FakeOrsivoRequest {
  std::string method;
  std::string path;   // as sent, still percent-encoded, without the query
  std::string query;  // as sent, without "?"
  httplib::Headers headers;
  std::string body;

  // The first value of header `name` (case-insensitive), or "".
  std::string header(const std::string& name) const;
};

class FakeOrsivo {
 public:
  FakeOrsivo();  // listening when constructed
  ~FakeOrsivo();
  FakeOrsivo(const FakeOrsivo&) = delete;
  FakeOrsivo& operator=(const FakeOrsivo&) = delete;

  // "http://127.0.0.1:<port>", without a trailing slash.
  std::string base_url() const;

  // Answers `method` on `path` (compared as sent, percent-encoding included) with `reply`
  // from now on, replacing an earlier script for the same route.
  void reply(const std::string& method, const std::string& path, FakeOrsivoReply reply);
  void reply_json(const std::string& method, const std::string& path, const json& body,
                  int status = 200);

  std::vector<FakeOrsivoRequest> requests() const;
  std::size_t request_count() const;

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::pair<std::string, std::string>, FakeOrsivoReply> replies_;
  std::vector<FakeOrsivoRequest> requests_;
};

}  // namespace vantrel::test
