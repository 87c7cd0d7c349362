#pragma once
// Everything needed to make a chat model, and the factory that picks the provider by name,
// so callers can choose a model from a credentials record at run time.
#include <memory>
#include <optional>
#include <string>

#include "llm/chat_model.hpp"
#include "llm/provider_transport.hpp"

namespace vantrel::llm {

struct ModelConfig {
  // "openai", "azure" (also "azure_openai"), "anthropic", "bedrock"; case-insensitive.
  std::string provider;
  std::string model;
  std::optional<double> temperature;  // none: the provider's default
  std::string api_key;
  bool streaming = false;
  std::optional<int> max_tokens;  // Anthropic requires one; 4096 is used when none is set
  // Replaces the provider's endpoint; when empty the usual environment variable is read
  // (OPENAI_BASE_URL, ANTHROPIC_BASE_URL, AZURE_OPENAI_ENDPOINT,
  // AWS_ENDPOINT_URL_BEDROCK_RUNTIME / AWS_ENDPOINT_URL), then the public endpoint.
  std::string base_url;

  // Azure OpenAI.
  std::string azure_deployment;
  std::string azure_endpoint;  // e.g. https://name.openai.azure.com
  std::string azure_api_version = "2023-05-15";

  // Amazon Bedrock; empty members fall back to AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY,
  // AWS_SESSION_TOKEN and AWS_REGION / AWS_DEFAULT_REGION (then "us-east-1").
  std::string aws_access_key_id;
  std::string aws_secret_access_key;
  std::string aws_session_token;
  std::string aws_region;

  TransportOptions transport;
};

struct ModelResult {
  std::shared_ptr<ChatModel> model;
  std::string error;  // when model is null
  bool ok() const { return model != nullptr; }
};

ModelResult make_chat_model(const ModelConfig& config);

}  // namespace vantrel::llm
