/*
 * Serialises ordered JSON in two forms and provides a lenient parser and a truthiness test.
 * Indented output comes straight from the library. Compact output is built by write_compact, which
 * recurses through objects and arrays itself to place ", " and ": " separators. Keys and leaf
 * values still use the library dump, with ASCII escaping and replacement of invalid UTF-8.
 */
#include "core/json.hpp"

namespace vantrel {
namespace {

void write_compact(const json& value, std::string& out) {
  switch (value.type()) {
    case json::value_t::object: {
      out += '{';
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it) {
        if (!first) out += ", ";
        first = false;
        // The key is wrapped in a json string, so it gets exactly the same quoting and escaping as
        // string values.
        out += json(it.key()).dump(-1, ' ', true, json::error_handler_t::replace);
        out += ": ";
        write_compact(it.value(), out);
      }
      out += '}';
      break;
    }
    case json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& item : value) {
        if (!first) out += ", ";
        first = false;
        write_compact(item, out);
      }
      out += ']';
      break;
    }
    default:
      out += value.dump(-1, ' ', true, json::error_handler_t::replace);
  }
}

}  // namespace

std::string dump_json(const json& value, int indent) {
  if (indent >= 0) return value.dump(indent, ' ', true, json::error_handler_t::replace);
  std::string out;
  write_compact(value, out);
  return out;
}

bool json_truthy(const json& value) {
  switch (value.type()) {
    case json::value_t::boolean: return value.get<bool>();
    case json::value_t::string: return !value.get_ref<const std::string&>().empty();
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    // All three number kinds are compared as double, so 0, 0u and 0.0 are false and -1 is true.
    case json::value_t::number_float: return value.get<double>() != 0.0;
    case json::value_t::array:
    case json::value_t::object: return !value.empty();
    default: return false;
  }
}

json parse_json_or_discarded(const std::string& text) {
  return json::parse(text, nullptr, false);
}

}  // namespace vantrel
