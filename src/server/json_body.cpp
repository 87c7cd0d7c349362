/*
 * Parses JSON request bodies after checking their Content-Type, and builds the routes' shared
 * error object. A blank body reads as null, while a wrong type or unparsable text throws.
 */
#include "server/json_body.hpp"

#include <stdexcept>

namespace vantrel {

namespace {

bool is_json_type(const std::string& content_type) {
  std::string type = content_type.substr(0, content_type.find(';'));
  while (!type.empty() && type.back() == ' ') type.pop_back();
  // Parameters after ';' and trailing spaces are dropped first, so both 'application/json;
  // charset=utf-8' and a suffix type like 'application/problem+json' pass.
  return type == "application/json" || (type.size() > 5 && type.rfind("+json") == type.size() - 5);
}

}  // namespace

json read_json_body(const httplib::Request& req) {
  if (!is_json_type(req.get_header_value("Content-Type")))
    throw std::runtime_error("415 Unsupported Media Type: the request Content-Type was not 'application/json'.");
  if (req.body.find_first_not_of(" \t\r\n") == std::string::npos) return json();
  json body = parse_json_or_discarded(req.body);
  if (body.is_discarded()) throw std::runtime_error("400 Bad Request: the request body is not valid JSON.");
  return body;
}

json error_body(const std::string& message) { return {{"status", "error"}, {"message", message}}; }

}  // namespace vantrel
