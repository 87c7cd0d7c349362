/*
 * Builds and inspects provider-neutral chat messages. The static constructors set the role and
 * fill the parts or tool-call fields. text() and has_image() read the parts back for the wire
 * translators.
 */
#include "llm/message.hpp"

namespace vantrel::llm {

std::string Message::text() const {
  std::string out;
  for (const auto& part : parts) {
    // Image and file parts add nothing, so a message holding only an image yields "".
    if (part.kind == ContentPart::Kind::text) out += part.text;
  }
  return out;
}

bool Message::has_image() const {
  for (const auto& part : parts) {
    if (part.kind == ContentPart::Kind::image) return true;
  }
  return false;
}

Message Message::system(std::string text) {
  Message m;
  m.role = Role::system;
  m.parts.push_back(ContentPart::make_text(std::move(text)));
  return m;
}

// No role is set here, so the member's default, Role::human, applies.
Message Message::human(std::string text) {
  Message m;
  m.parts.push_back(ContentPart::make_text(std::move(text)));
  return m;
}

Message Message::human_with_image(std::string text, std::string png_base64) {
  Message m = human(std::move(text));
  m.parts.push_back(ContentPart::png(std::move(png_base64)));
  return m;
}

Message Message::ai(std::string text, std::vector<ToolCall> calls) {
  Message m;
  m.role = Role::ai;
  // Empty text adds no part, so an answer carrying only tool calls has an empty parts list and
  // text() returns "".
  if (!text.empty()) m.parts.push_back(ContentPart::make_text(std::move(text)));
  m.tool_calls = std::move(calls);
  return m;
}

Message Message::tool(std::string call_id, std::string tool_name, std::string content) {
  Message m;
  m.role = Role::tool;
  m.tool_call_id = std::move(call_id);
  m.tool_name = std::move(tool_name);
  m.parts.push_back(ContentPart::make_text(std::move(content)));
  return m;
}

const char* role_name(Role role) {
  switch (role) {
    case Role::system: return "system";
    case Role::human: return "human";
    case Role::ai: return "ai";
    case Role::tool: return "tool";
  }
  // Reached only for a value outside the four enumerators, such as one cast from an integer.
  return "human";
}

}  // namespace vantrel::llm
