#pragma once
// A stand-in for a Supabase project's PostgREST interface on 127.0.0.1: tables of JSON rows
// kept in memory under /rest/v1/{table}, read and written the way PostgREST does, with every
// request recorded in its wire form and failures answered on demand.
//
//   GET     column filters (eq, neq, gt, gte, lt, lte, in, is), select, order, limit, offset
//   POST    inserts an object or a list; rows without "id" get the next number
//   PATCH   merges the body into the rows the filters select (no filter: every row)
//   DELETE  removes the rows the filters select
// Writes answer 201 (POST) or 204 with no body, or with "Prefer: return=representation"
// 201/200 and the affected rows. Unknown paths answer 404.
#include <httplib.h>

#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel::test {

struct PostgrestRequest {
  std::string method;
  std::string table;      // "" when the path is not /rest/v1/{table}
  std::string path;       // as sent, without the query
  std::string raw_query;  // as sent, still percent-encoded, without "?"
  std::vector<std::pair<std::string, std::string>> params;  // decoded, in order
  httplib::Headers headers;
  std::string body;

  std::string header(const std::string& name) const;  // case-insensitive; "" when absent
  // Every decoded value of parameter `name`, in order.
  std::vector<std::string> param_values(const std::string& name) const;
  std::optional<std::string> param(const std::string& name) const;  // the first one
  json json_body() const;  // discarded when the body is not JSON
};

struct PostgrestFailure {
  int status = 500;
  std::string body = R"({"message": "internal error"})";
  std::string content_type = "application/json";
  int times = -1;  // how many requests it answers; -1: all of them
};

class FakePostgrest {
 public:
  FakePostgrest();  // listening when constructed
  ~FakePostgrest();
  FakePostgrest(const FakePostgrest&) = delete;
  FakePostgrest& operator=(const FakePostgrest&) = delete;

  // The project URL, "http://127.0.0.1:<port>"; the interface is under /rest/v1.
  std::string url() const;

  // Appends rows (an object or a list) to `table`, numbering rows without "id".
  void insert(const std::string& table, const json& rows);
  json rows(const std::string& table) const;  // a list, in stored order

  // Answers `method` on `table` ("*" for any) with `failure` instead of serving it.
  void fail(const std::string& method, const std::string& table, PostgrestFailure failure = {});
  void clear_failures();

  std::vector<PostgrestRequest> requests() const;
  std::size_t request_count() const;
  void clear_requests();

 private:
  void handle(const httplib::Request& request, httplib::Response& response);

  httplib::Server server_;
  int port_ = -1;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::map<std::string, json> tables_;
  std::map<std::string, long long> next_id_;
  std::map<std::pair<std::string, std::string>, PostgrestFailure> failures_;
  std::vector<PostgrestRequest> requests_;
};

}  // namespace vantrel::test
