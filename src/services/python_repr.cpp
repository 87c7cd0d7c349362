/*
 * Renders JSON as Python literal text, mapping null, booleans, strings, lists and objects to None,
 * True/False, quoted strings, [...] and {...}. Nested values are handled by recursion, object keys
 * are quoted like strings, and numbers fall through to dump_json.
 */
#include "services/python_repr.hpp"

#include <cstdio>

namespace vantrel {
namespace {

std::string quoted(const std::string& text) {
  // Double quotes only when they spare escaping a single quote.
  const bool has_single = text.find('\'') != std::string::npos;
  // For example, it's is written "it's". A text holding both kinds of quote keeps single quotes
  // and escapes each ' inside it.
  const char quote = has_single && text.find('"') == std::string::npos ? '"' : '\'';
  std::string out(1, quote);
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (ch == quote || ch == '\\') {
      out += '\\';
      out += ch;
    } else if (ch == '\n') {
      out += "\\n";
    } else if (ch == '\r') {
      out += "\\r";
    } else if (ch == '\t') {
      out += "\\t";
    } else if (c < 0x20 || c == 0x7f) {
      // Eight bytes hold the four characters of \xNN plus the terminator.
      char hex[8];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out += ch;
    }
  }
  out += quote;
  return out;
}

}  // namespace

std::string python_repr(const json& value) {
  switch (value.type()) {
    case json::value_t::null: return "None";
    case json::value_t::boolean: return value.get<bool>() ? "True" : "False";
    case json::value_t::string: return quoted(value.get<std::string>());
    case json::value_t::array: {
      std::string out = "[";
      for (std::size_t i = 0; i < value.size(); ++i) out += (i ? ", " : "") + python_repr(value[i]);
      return out + "]";
    }
    case json::value_t::object: {
      std::string out = "{";
      bool first = true;
      for (auto it = value.begin(); it != value.end(); ++it, first = false)
        out += (first ? "" : ", ") + quoted(it.key()) + ": " + python_repr(it.value());
      return out + "}";
    }
    default: return dump_json(value);
  }
}

}  // namespace vantrel
