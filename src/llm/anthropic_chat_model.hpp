/*
 * Declares the Anthropic model. config_, url_ and transport_ are initialised in this declared
 * order, and the constructor reads config_ after moving into it, so that order has to stay.
 */
#pragma once
// Anthropic's messages API, plain and streamed (server-sent events).
#include <string>

#include "llm/chat_model.hpp"
#include "llm/model_config.hpp"

namespace vantrel::llm {

class AnthropicChatModel final : public ChatModel {
 public:
  explicit AnthropicChatModel(ModelConfig config);

  std::string provider() const override { return transport_.provider(); }
  std::string model_name() const override { return config_.model; }

 protected:
  ChatResult do_generate(const ChatRequest& request) override;

 private:
  ModelConfig config_;
  std::string url_;
  ProviderTransport transport_;
};

}  // namespace vantrel::llm
