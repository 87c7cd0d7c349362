/*
 * Implements prompt templating. scan walks a template once and reports plain text and "{name}"
 * fields through callbacks; format_template and template_fields are two uses of it.
 * ChatPromptTemplate keeps an ordered list of messages, and format turns that list into Messages,
 * splicing caller-supplied message lists in at placeholders. from_json and to_json convert the
 * list to and from its JSON form.
 */
#include "llm/chat_prompt.hpp"

#include <algorithm>

namespace vantrel::llm {
namespace {

// Walks a template, calling `literal` for plain text and `field` for each "{name}"; returns
// an error text for malformed braces.
template <typename Literal, typename Field>
std::string scan(std::string_view text, Literal literal, Field field) {
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '{') {
      // A doubled brace is one literal brace, so "{{x}}" yields the text "{x}" and no field.
      if (i + 1 < text.size() && text[i + 1] == '{') {
        literal(std::string_view("{"));
        i += 2;
        continue;
      }
      // The field name runs to the next '}' with no nesting, so "{a{b}" names "a{b" and "{}" names
      // the empty string.
      const size_t close = text.find('}', i + 1);
      if (close == std::string_view::npos) return "unclosed '{' in template";
      // A non-empty return from the field callback stops the scan at once; callbacks for earlier
      // text have already run.
      if (std::string err = field(text.substr(i + 1, close - i - 1)); !err.empty()) return err;
      i = close + 1;
    } else if (c == '}') {
      if (i + 1 < text.size() && text[i + 1] == '}') {
        literal(std::string_view("}"));
        i += 2;
        continue;
      }
      return "single '}' encountered in template";
    } else {
      // A run of plain text up to the next brace is passed as one literal.
      const size_t next = text.find_first_of("{}", i);
      const size_t end = next == std::string_view::npos ? text.size() : next;
      literal(text.substr(i, end - i));
      i = end;
    }
  }
  return {};
}

}  // namespace

FormatResult format_template(std::string_view text, const TextVariables& values) {
  FormatResult result;
  std::string out;
  // For "Hi {name}!" with name "Ann", the output is "Hi Ann!". On any error the partly built text
  // is discarded.
  std::string error = scan(
      text, [&](std::string_view lit) { out.append(lit); },
      [&](std::string_view name) -> std::string {
        auto it = values.find(std::string(name));
        if (it == values.end()) return "missing variable '" + std::string(name) + "' in prompt";
        out += it->second;
        return {};
      });
  if (!error.empty()) {
    result.error = std::move(error);
    return result;
  }
  result.ok = true;
  result.text = std::move(out);
  return result;
}

std::vector<std::string> template_fields(std::string_view text) {
  std::vector<std::string> names;
  // scan's error is ignored here, so fields that appear before a malformed brace are still
  // returned.
  scan(
      text, [](std::string_view) {},
      [&](std::string_view name) -> std::string {
        std::string n(name);
        // The linear search removes duplicates while keeping the order of first use.
        if (std::find(names.begin(), names.end(), n) == names.end()) names.push_back(n);
        return {};
      });
  return names;
}

ChatPromptTemplate& ChatPromptTemplate::system(std::string text) {
  messages_.push_back({PromptMessage::Kind::system, std::move(text)});
  return *this;
}
ChatPromptTemplate& ChatPromptTemplate::human(std::string text) {
  messages_.push_back({PromptMessage::Kind::human, std::move(text)});
  return *this;
}
ChatPromptTemplate& ChatPromptTemplate::ai(std::string text) {
  messages_.push_back({PromptMessage::Kind::ai, std::move(text)});
  return *this;
}
// The placeholder's variable name is stored in the text member.
ChatPromptTemplate& ChatPromptTemplate::placeholder(std::string variable, bool optional) {
  messages_.push_back({PromptMessage::Kind::placeholder, std::move(variable), optional});
  return *this;
}

PromptResult ChatPromptTemplate::format(const TextVariables& text,
                                        const MessageVariables& message_vars) const {
  PromptResult result;
  TextVariables values = text;
  // emplace leaves any text value of the same name in place; only names without one are filled
  // with an empty string.
  for (const auto& [name, list] : message_vars) values.emplace(name, std::string());
  for (const auto& m : messages_) {
    if (m.kind == PromptMessage::Kind::placeholder) {
      auto it = message_vars.find(m.text);
      if (it != message_vars.end()) {
        // The supplied messages are inserted as they are, without any template filling.
        result.messages.insert(result.messages.end(), it->second.begin(), it->second.end());
      } else if (!m.optional) {
        result.error = "missing messages for placeholder '" + m.text + "' in prompt";
        return result;
      }
      continue;
    }
    FormatResult filled = format_template(m.text, values);
    if (!filled.ok) {
      result.error = filled.error;
      return result;
    }
    switch (m.kind) {
      case PromptMessage::Kind::system:
        result.messages.push_back(Message::system(std::move(filled.text)));
        break;
      case PromptMessage::Kind::ai:
        result.messages.push_back(Message::ai(std::move(filled.text)));
        break;
      // Covers human; placeholders were handled above.
      default:
        result.messages.push_back(Message::human(std::move(filled.text)));
        break;
    }
  }
  result.ok = true;
  return result;
}

// Placeholders contribute their variable name. Template errors are ignored, so a malformed
// template adds only the fields before its error.
std::set<std::string> ChatPromptTemplate::input_variables() const {
  std::set<std::string> names;
  for (const auto& m : messages_) {
    if (m.kind == PromptMessage::Kind::placeholder) {
      names.insert(m.text);
    } else {
      for (auto& n : template_fields(m.text)) names.insert(std::move(n));
    }
  }
  return names;
}

bool ChatPromptTemplate::has_placeholder(const std::string& variable) const {
  for (const auto& m : messages_) {
    if (m.kind == PromptMessage::Kind::placeholder && m.text == variable) return true;
  }
  return false;
}

// Stops at the first bad message. optional counts only when it is a boolean true; any other value
// leaves it false.
std::optional<ChatPromptTemplate> ChatPromptTemplate::from_json(const json& value,
                                                                std::string* error) {
  auto fail = [&](const std::string& why) -> std::optional<ChatPromptTemplate> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (!value.is_object() || !value.contains("messages") || !value["messages"].is_array()) {
    return fail("prompt has no 'messages' list");
  }
  ChatPromptTemplate prompt;
  for (const auto& m : value["messages"]) {
    if (!m.is_object() || !m.contains("type") || !m["type"].is_string()) {
      return fail("prompt message without 'type'");
    }
    const std::string type = m["type"].get<std::string>();
    if (type == "placeholder") {
      if (!m.contains("variable") || !m["variable"].is_string()) {
        return fail("placeholder without 'variable'");
      }
      const bool optional = m.contains("optional") && m["optional"].is_boolean() && m["optional"].get<bool>();
      prompt.placeholder(m["variable"].get<std::string>(), optional);
      continue;
    }
    if (!m.contains("template") || !m["template"].is_string()) {
      return fail("prompt message without 'template'");
    }
    std::string text = m["template"].get<std::string>();
    if (type == "system") {
      prompt.system(std::move(text));
    } else if (type == "human") {
      prompt.human(std::move(text));
    } else if (type == "ai") {
      prompt.ai(std::move(text));
    } else {
      return fail("unknown prompt message type '" + type + "'");
    }
  }
  return prompt;
}

json ChatPromptTemplate::to_json() const {
  json list = json::array();
  for (const auto& m : messages_) {
    switch (m.kind) {
      case PromptMessage::Kind::placeholder:
        // optional is always written for placeholders, so from_json reads back the same template.
        list.push_back({{"type", "placeholder"}, {"variable", m.text}, {"optional", m.optional}});
        break;
      case PromptMessage::Kind::system:
        list.push_back({{"type", "system"}, {"template", m.text}});
        break;
      case PromptMessage::Kind::human:
        list.push_back({{"type", "human"}, {"template", m.text}});
        break;
      case PromptMessage::Kind::ai:
        list.push_back({{"type", "ai"}, {"template", m.text}});
        break;
    }
  }
  return json{{"messages", std::move(list)}};
}

}  // namespace vantrel::llm
