#pragma once
// Request bodies and error answers shared by the JSON routes.
#include <httplib.h>

#include <string>

#include "core/json.hpp"

namespace vantrel {

// The JSON body; null when there is none. Throws std::runtime_error when the request is not
// JSON (wrong Content-Type or a body that does not parse): a failure of the route, answered 500.
json read_json_body(const httplib::Request& req);

// {"status": "error", "message": message}
json error_body(const std::string& message);

}  // namespace vantrel
