#pragma once
// Chat prompt templates: system/human/ai messages with Python-style "{name}" fields ("{{" and
// "}}" for literal braces) and placeholders that receive a list of messages (the agent's
// scratchpad, a chat history).
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/message.hpp"

namespace vantrel::llm {

using TextVariables = std::map<std::string, std::string>;
using MessageVariables = std::map<std::string, std::vector<Message>>;

struct FormatResult {
  bool ok = false;
  std::string text;
  std::string error;
};

// Fills "{name}" fields from `values`. A field naming no value is an error, as is a lone brace.
FormatResult format_template(std::string_view text, const TextVariables& values);
// The field names a template uses, in order of first use.
std::vector<std::string> template_fields(std::string_view text);

struct PromptMessage {
  enum class Kind { system, human, ai, placeholder };
  Kind kind = Kind::human;
  std::string text;      // template text, or the variable name of a placeholder
  bool optional = false; // placeholder only: may be left without a value
};

struct PromptResult {
  bool ok = false;
  std::vector<Message> messages;
  std::string error;
};

class ChatPromptTemplate {
 public:
  ChatPromptTemplate() = default;
  explicit ChatPromptTemplate(std::vector<PromptMessage> messages) : messages_(std::move(messages)) {}

  ChatPromptTemplate& system(std::string text);
  ChatPromptTemplate& human(std::string text);
  ChatPromptTemplate& ai(std::string text);
  ChatPromptTemplate& placeholder(std::string variable, bool optional = false);

  // Text fields are filled from `text`; a message variable named in a text field (such as
  // "{agent_scratchpad}" inside a system text) is written there as nothing, since its
  // messages reach the model through the placeholder.
  PromptResult format(const TextVariables& text, const MessageVariables& messages = {}) const;

  // Every variable the prompt uses, text fields and placeholders.
  std::set<std::string> input_variables() const;
  bool has_placeholder(const std::string& variable) const;
  const std::vector<PromptMessage>& messages() const { return messages_; }

  // {"messages": [{"type": "system"|"human"|"ai", "template": "..."},
  //               {"type": "placeholder", "variable": "...", "optional": true}]}
  static std::optional<ChatPromptTemplate> from_json(const json& value, std::string* error = nullptr);
  json to_json() const;

 private:
  std::vector<PromptMessage> messages_;
};

}  // namespace vantrel::llm
