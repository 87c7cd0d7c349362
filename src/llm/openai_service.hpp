#pragma once
// The OpenAI service called directly rather than through a chat model: the account's stored
// files and raw chat completions (whose user content may carry file parts).
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "llm/provider_transport.hpp"

namespace vantrel::llm {

struct FilesResult {
  bool ok = false;
  // One object per file: id, filename, bytes, created_at, purpose, status.
  json files = json::array();
  std::string error;
};

struct CompletionResult {
  bool ok = false;
  json response;        // the whole answer
  std::string content;  // the first choice's message content ("" when null)
  std::string error;
};

class OpenAiService {
 public:
  // `base_url` empty: OPENAI_BASE_URL, else the public endpoint.
  explicit OpenAiService(std::string api_key, std::string base_url = {},
                         TransportOptions transport = {});

  FilesResult list_files() const;
  // POST /chat/completions with `body` as given.
  CompletionResult create_chat_completion(const json& body) const;

 private:
  HttpRequest request(const std::string& method, const std::string& path) const;

  std::string api_key_;
  std::string base_url_;
  ProviderTransport transport_;
};

// A chat-completion body with one user message: a "file" part per id, in order, then the text.
json file_analysis_request(const std::string& model, const std::vector<std::string>& file_ids,
                           const std::string& prompt, std::optional<double> temperature = {});

}  // namespace vantrel::llm
