#pragma once
// OpenAI chat completions, and Azure OpenAI's deployment-shaped variant of the same protocol.
#include <string>

#include "llm/chat_model.hpp"
#include "llm/model_config.hpp"

namespace vantrel::llm {

class OpenAiChatModel final : public ChatModel {
 public:
  // `azure` selects the Azure route shape and `api-key` header.
  OpenAiChatModel(ModelConfig config, bool azure);

  std::string provider() const override { return transport_.provider(); }
  std::string model_name() const override { return config_.model; }

 protected:
  ChatResult do_generate(const ChatRequest& request) override;

 private:
  HttpRequest make_http_request(const json& body) const;

  ModelConfig config_;
  bool azure_;
  std::string url_;
  ProviderTransport transport_;
};

// Wire form of messages and tools, shared with the files-aware direct client.
json openai_messages(const std::vector<Message>& messages);
json openai_tools(const std::vector<Tool>& tools);

}  // namespace vantrel::llm
