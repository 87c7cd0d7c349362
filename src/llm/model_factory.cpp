/*
 * Turns a ModelConfig into a chat model chosen by provider name. Before building, it checks the
 * fields each provider needs, and it returns an error message instead of a model when one is
 * missing or the name is unknown.
 */
#include <algorithm>
#include <cctype>

#include "core/environment.hpp"
#include "llm/anthropic_chat_model.hpp"
#include "llm/bedrock_chat_model.hpp"
#include "llm/model_config.hpp"
#include "llm/openai_chat_model.hpp"

namespace vantrel::llm {

ModelResult make_chat_model(const ModelConfig& config) {
  std::string provider = config.provider;
  // Lower-casing makes "OpenAI" and "openai" match, while the final error text still shows the
  // name as it was given.
  std::transform(provider.begin(), provider.end(), provider.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (provider == "openai") {
    if (config.api_key.empty()) return {nullptr, "OpenAI API key is required"};
    return {std::make_shared<OpenAiChatModel>(config, false), {}};
  }
  if (provider == "azure" || provider == "azure_openai" || provider == "azureopenai") {
    if (config.api_key.empty() || config.azure_deployment.empty()) {
      return {nullptr, "Azure OpenAI needs an API key and a deployment"};
    }
    // The endpoint may come from either config field or the environment, the same sources the
    // constructor resolves, so the config is refused only when all three are empty.
    if (config.azure_endpoint.empty() && config.base_url.empty() &&
        environment().get_or("AZURE_OPENAI_ENDPOINT", "").empty()) {
      return {nullptr, "Azure OpenAI needs an endpoint"};
    }
    return {std::make_shared<OpenAiChatModel>(config, true), {}};
  }
  if (provider == "anthropic") {
    if (config.api_key.empty()) return {nullptr, "Anthropic API key is required"};
    return {std::make_shared<AnthropicChatModel>(config), {}};
  }
  // No fields are checked for Bedrock here, so any Bedrock config yields a model.
  if (provider == "bedrock" || provider == "aws_bedrock" || provider == "amazon_bedrock") {
    return {std::make_shared<BedrockChatModel>(config), {}};
  }
  return {nullptr, "Unsupported model provider: " + config.provider};
}

}  // namespace vantrel::llm
