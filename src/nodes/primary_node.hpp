#pragma once
// The primary node: answers free-form prompts with a tool-calling agent over one of its
// registered chat models; its tools hand work to the browser, MCP and Claude Code nodes.
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "llm/chat_model.hpp"
#include "llm/chat_prompt.hpp"
#include "llm/tool.hpp"
#include "nodes/node_runners.hpp"

namespace vantrel {

class PrimaryNode {
 public:
  // `default_model`: the model registered as "default". Null makes the usual one: OpenAI
  // "gpt-4o" at temperature 0.7 with the store's OPENAI_API_KEY.
  explicit PrimaryNode(std::shared_ptr<llm::ChatModel> default_model = nullptr,
                       NodeRunners runners = default_node_runners());

  json register_node(const std::string& node_id, std::shared_ptr<llm::ChatModel> node_model);
  json unregister_node(const std::string& node_id);
  // Never throws: every failure becomes {"status": "error", "message": ...}.
  json process_request(const json& request);
  json get_status() const;

  std::vector<llm::Tool> tools() const;
  static llm::ChatPromptTemplate agent_prompt();

  const std::string status = "operational";

 private:
  json process(const json& request);
  std::shared_ptr<llm::ChatModel> find(const std::string& node_id) const;

  NodeRunners runners_;
  mutable std::mutex mutex_;
  std::vector<std::pair<std::string, std::shared_ptr<llm::ChatModel>>> nodes_;
};

// The process-wide primary node, made on first use.
PrimaryNode& get_primary_node();

}  // namespace vantrel
