/*
 * Turns a tool's declared arguments into a JSON schema for the model. It also checks a model's
 * arguments against the same declarations before running the tool's function, and it returns each
 * problem, thrown exceptions included, as a failed ToolOutput.
 */
#include "llm/tool.hpp"

#include <exception>

namespace vantrel::llm {

json Tool::parameters_schema() const {
  json properties = json::object();
  json required = json::array();
  for (const auto& arg : args) {
    json property = json::object();
    // Example: a required "prompt" and an optional text_list "file_list" give prompt {type string}
    // and file_list {type array, items string}, with required ["prompt"].
    if (arg.type == ArgType::text_list) {
      property["type"] = "array";
      property["items"] = json{{"type", "string"}};
    } else {
      property["type"] = "string";
    }
    if (!arg.description.empty()) property["description"] = arg.description;
    properties[arg.name] = std::move(property);
    if (arg.required) required.push_back(arg.name);
  }
  json schema = json::object();
  schema["type"] = "object";
  schema["properties"] = std::move(properties);
  schema["required"] = std::move(required);
  return schema;
}

namespace {

// An empty array counts as a list of strings.
bool is_text_list(const json& value) {
  if (!value.is_array()) return false;
  for (const auto& item : value) {
    if (!item.is_string()) return false;
  }
  return true;
}

}  // namespace

ToolOutput Tool::call(const json& given) const {
  if (!given.is_object()) {
    return ToolOutput::failure("Tool '" + name + "': arguments must be a JSON object");
  }
  json checked = given;
  for (const auto& arg : args) {
    auto it = checked.find(arg.name);
    // A null value counts as absent. Absent optional arguments are set to null in the copy so the
    // function can look them up; undeclared keys pass through unchanged.
    if (it == checked.end() || it->is_null()) {
      if (arg.required) {
        return ToolOutput::failure("Tool '" + name + "': missing required argument '" + arg.name +
                                   "'");
      }
      checked[arg.name] = nullptr;
      continue;
    }
    // Checking stops at the first argument whose value has the wrong type.
    const bool fits = arg.type == ArgType::text ? it->is_string() : is_text_list(*it);
    if (!fits) {
      return ToolOutput::failure("Tool '" + name + "': argument '" + arg.name + "' must be " +
                                 (arg.type == ArgType::text ? "a string" : "a list of strings"));
    }
  }
  if (!function) return ToolOutput::failure("Tool '" + name + "' has no function");
  try {
    return function(checked);
  } catch (const std::exception& e) {
    // The exception's own message is returned, without the tool's name.
    return ToolOutput::failure(e.what());
  } catch (...) {
    return ToolOutput::failure("Tool '" + name + "' failed with an unknown error");
  }
}

}  // namespace vantrel::llm
