#pragma once
// The provider-neutral chat model. Every provider (OpenAI, Azure OpenAI, Anthropic, Bedrock)
// implements `generate`; failures come back as values naming the provider and status, never
// carrying the key. Models keep no per-call state, so one object serves many threads.
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "llm/message.hpp"
#include "llm/tool.hpp"

namespace vantrel::llm {

// Options for one call. Unset members leave the model's own setting (or the provider default).
struct CallOptions {
  std::optional<double> temperature;
  std::optional<int> max_tokens;
  std::optional<double> top_p;
  std::optional<int> top_k;  // Anthropic and Bedrock (as an additional field) only
  std::vector<std::string> stop;
  std::optional<double> frequency_penalty;  // OpenAI family only
  std::optional<double> presence_penalty;   // OpenAI family only
  std::optional<long long> seed;            // OpenAI family only

  // Later members win where set.
  CallOptions merged_over(const CallOptions& base) const;
};

// Reads options from a map such as a node request's `parameters`. Names it does not know are
// listed in `ignored` (callers log them); a known name with a value of the wrong type too.
CallOptions parse_call_options(const json& map, std::vector<std::string>* ignored = nullptr);

struct ChatRequest {
  std::vector<Message> messages;
  std::vector<Tool> tools;  // offered to the model in this order; may be empty
  CallOptions options;
  // Called with each piece of text as it arrives when the model streams; optional.
  std::function<void(std::string_view)> on_token;
};

struct ChatError {
  std::string provider;  // "OpenAI", "Azure OpenAI", "Anthropic", "Bedrock"
  long status = 0;       // HTTP status; 0 when no answer arrived
  std::string message;   // full text for callers and logs: "<provider> error (HTTP 401): ..."
};

// Tokens the provider counted for one call; zero when it did not say (streamed answers).
struct TokenUsage {
  long input_tokens = 0;
  long output_tokens = 0;
  long total() const { return input_tokens + output_tokens; }
};

struct ChatResult {
  bool ok = false;
  Message message;          // Role::ai: reply text and tool calls
  std::string stop_reason;  // as the provider gave it
  ChatError error;
  TokenUsage usage;
};

// A single call's answer: the reply text, or the error text.
struct InvokeResult {
  bool ok = false;
  std::string content;
  std::string error;
};

class ChatModel {
 public:
  virtual ~ChatModel() = default;
  // One model call. Never throws: an unexpected failure inside becomes an error value.
  ChatResult generate(const ChatRequest& request);
  virtual std::string provider() const = 0;
  virtual std::string model_name() const = 0;

  InvokeResult invoke(const std::vector<Message>& messages, const CallOptions& options = {});
  InvokeResult invoke(const std::string& user_text) { return invoke({Message::human(user_text)}); }

 protected:
  virtual ChatResult do_generate(const ChatRequest& request) = 0;
};

}  // namespace vantrel::llm
