#pragma once
// Amazon Bedrock's Converse API, signed with AWS Signature Version 4. A streaming model is
// answered through Converse too (the whole reply handed to on_token at once): ConverseStream's
// binary event-stream framing is not implemented.
#include <string>

#include "llm/chat_model.hpp"
#include "llm/model_config.hpp"
#include "llm/sigv4.hpp"

namespace vantrel::llm {

class BedrockChatModel final : public ChatModel {
 public:
  explicit BedrockChatModel(ModelConfig config);

  std::string provider() const override { return transport_.provider(); }
  std::string model_name() const override { return config_.model; }

 protected:
  ChatResult do_generate(const ChatRequest& request) override;

 private:
  ModelConfig config_;
  AwsCredentials credentials_;
  std::string region_;
  std::string origin_;  // scheme://host[:port]
  std::string host_;    // host[:port], as signed
  std::string path_prefix_;
  ProviderTransport transport_;
};

}  // namespace vantrel::llm
