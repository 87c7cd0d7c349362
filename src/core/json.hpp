#pragma once
// Ordered JSON for every record whose key order is visible, and writers that match the
// byte forms the stored files and peers expect.
#include <nlohmann/json.hpp>
#include <string>

namespace vantrel {

using json = nlohmann::ordered_json;

// indent >= 0: pretty form with that many blanks; indent < 0: compact form with ", " and ": "
// separators. Non-ASCII is always written as \uXXXX (surrogate pairs above the BMP); invalid
// UTF-8 is replaced rather than thrown.
std::string dump_json(const json& value, int indent = -1);

// Whether a value counts as set: not null, false, zero, or an empty text, list or object.
bool json_truthy(const json& value);

// Parses text; nullopt-like: returns discarded json on failure (check is_discarded()).
json parse_json_or_discarded(const std::string& text);

}  // namespace vantrel
