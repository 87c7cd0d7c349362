#pragma once
// JSON values written the way the autopilot's log and console lines show records:
// {'id': 1, 'status': None}, True/False, strings in single quotes.
#include <string>

#include "core/json.hpp"

namespace vantrel {

std::string python_repr(const json& value);

}  // namespace vantrel
