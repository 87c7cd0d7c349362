#pragma once
// Lenient readers for provider answers, whose members may be missing or null.
#include <initializer_list>
#include <string>

#include "core/json.hpp"

namespace vantrel::llm {

// The member's text, or "" when it is absent or not a string.
inline std::string text_member(const json& object, const char* key) {
  if (!object.is_object()) return {};
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The member's whole number, or 0 when it is absent or not a whole number.
inline long count_member(const json& object, const char* key) {
  if (!object.is_object()) return 0;
  auto it = object.find(key);
  return it != object.end() && it->is_number_integer() ? it->get<long>() : 0;
}

// The nested member, or nullptr when any step is missing.
inline const json* json_path(const json& root, std::initializer_list<const char*> keys) {
  const json* at = &root;
  for (const char* key : keys) {
    if (!at->is_object()) return nullptr;
    auto it = at->find(key);
    if (it == at->end()) return nullptr;
    at = &*it;
  }
  return at;
}

}  // namespace vantrel::llm
