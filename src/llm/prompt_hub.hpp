#pragma once
// Published prompts, fetched by identifier ("owner/name") from the prompt files shipped with
// the program (resources/prompts/<owner>/<name>.json). Each fetch reads the file anew, so an
// edited prompt takes effect without a restart.
#include <filesystem>
#include <optional>
#include <string>

#include "llm/chat_prompt.hpp"

namespace vantrel::llm {

// The standard prompt for tool-calling agents: system "You are a helpful assistant", an
// optional "chat_history" placeholder, human "{input}", the "agent_scratchpad" placeholder.
inline constexpr const char* kToolCallingAgentPromptId = "vantrel/tool-calling-agent";

struct PromptPullResult {
  std::optional<ChatPromptTemplate> prompt;
  std::string error;
  bool ok() const { return prompt.has_value(); }
};

class PromptHub {
 public:
  // Default folder: <resource_dir()>/prompts.
  PromptHub();
  explicit PromptHub(std::filesystem::path folder) : folder_(std::move(folder)) {}

  PromptPullResult pull(const std::string& identifier) const;

 private:
  std::filesystem::path folder_;
};

// PromptHub().pull(identifier).
PromptPullResult pull_prompt(const std::string& identifier);

}  // namespace vantrel::llm
