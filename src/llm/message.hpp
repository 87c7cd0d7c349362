#pragma once
// Chat messages in a provider-neutral form; each chat model translates them to its wire format.
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"

namespace vantrel::llm {

enum class Role { system, human, ai, tool };

struct ContentPart {
  enum class Kind { text, image, file };
  Kind kind = Kind::text;
  std::string text;          // Kind::text
  std::string data_base64;   // Kind::image: the image bytes, base64 (standard alphabet)
  std::string media_type = "image/png";
  std::string file_id;       // Kind::file: a file stored with the provider (OpenAI only)

  static ContentPart make_text(std::string t) { ContentPart p; p.text = std::move(t); return p; }
  static ContentPart png(std::string base64) {
    ContentPart p; p.kind = Kind::image; p.data_base64 = std::move(base64); return p;
  }
  static ContentPart file(std::string id) {
    ContentPart p; p.kind = Kind::file; p.file_id = std::move(id); return p;
  }
};

struct ToolCall {
  std::string id;
  std::string name;
  json args = json::object();
};

struct Message {
  Role role = Role::human;
  std::vector<ContentPart> parts;
  std::vector<ToolCall> tool_calls;  // Role::ai: calls the model asked for
  std::string tool_call_id;          // Role::tool: the call this answers
  std::string tool_name;             // Role::tool: the tool that answered

  // The text parts joined without separator.
  std::string text() const;
  bool has_image() const;

  static Message system(std::string text);
  static Message human(std::string text);
  static Message human_with_image(std::string text, std::string png_base64);
  static Message ai(std::string text, std::vector<ToolCall> calls = {});
  static Message tool(std::string call_id, std::string tool_name, std::string content);
};

const char* role_name(Role role);  // "system", "human", "ai", "tool"

}  // namespace vantrel::llm
