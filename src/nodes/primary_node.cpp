/*
 * Keeps a mutex-guarded list of named chat models, with a "default" entry made at construction
 * that can be replaced but not removed, and answers prompts with a tool-calling agent run over the
 * model the request names. process_request wraps process so any thrown error comes back as a
 * status "error" object. process falls back to "default" when the named node is missing or holds a
 * null model. The three tools copy the node runners, so an agent never reaches back into the node.
 * find hands out a shared_ptr copy, so a model stays alive through a run even if it is
 * unregistered meanwhile.
 */
#include "nodes/primary_node.hpp"

#include "config/setup_config.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "llm/agent_executor.hpp"
#include "llm/model_config.hpp"

namespace vantrel {
namespace {

auto logger() { return get_logger("node_manager"); }

constexpr const char* kBrowserDescription =
    "Use this tool when you need to browse the web to find information, search for content, or "
    "access websites to answer the user's query.";
constexpr const char* kMcpDescription =
    "Use this tool when you need to perform tasks through the Machine Control Protocol (MCP), "
    "such as file operations, web automation, or accessing external systems.";
constexpr const char* kClaudeCodeDescription =
    "Use this tool when you need to perform tasks through the Claude Code, such as file "
    "operations, web automation, or accessing external systems.\n"
    "Args:\n"
    "    prompt: The message/task to send to Claude Code\n"
    "    repo: Repository path to analyze\n"
    "    \n"
    "Returns:\n"
    "    Result of the Claude Code analysis";

constexpr const char* kSystemPrompt = R"(You are a helpful assistant with access to the following tools:

{tools}

Tool names: {tool_names}

Use the following format:

Question: the input question you must answer
Thought: you should always think about what to do
Action: the action to take, should be one of [{tool_names}]
Action Input: the input to the action
Observation: the result of the action
... (this Thought/Action/Action Input/Observation can repeat N times)
Thought: I now know the final answer
Final Answer: the final answer to the original input question

When you have a response to say to the Human, or if you do not need to use a tool, you MUST use the format:

Thought: Do I need to use a tool? No
Final Answer: [your response here]

Begin!

Question: {input}
{agent_scratchpad})";

// Used only when the constructor gets a null model. A creation failure is logged, not thrown, and
// the model pointer of the failed result is returned as is; if the default found later is null,
// process throws and process_request turns that into an error answer.
std::shared_ptr<llm::ChatModel> make_default_model() {
  llm::ModelConfig config;
  config.provider = "openai";
  config.model = "gpt-4o";
  config.temperature = 0.7;
  config.api_key = get_config().get_text("OPENAI_API_KEY");
  auto made = llm::make_chat_model(config);
  if (!made.ok()) logger()->error("Default model could not be created: {}", made.error);
  return made.model;
}

// Missing and non-string arguments are not rejected: anything other than a string, including the
// null a missing name yields, reaches the runner as its JSON text.
std::string text_arg(const json& args, const char* name) {
  const json& v = args.contains(name) ? args[name] : json();
  return v.is_string() ? v.get<std::string>() : dump_json(v);
}

// Cuts by bytes for the log line: a 250-byte prompt logs its first 100 bytes, and a shorter one is
// logged whole.
std::string first_chars(const std::string& text, std::size_t n) {
  return text.size() <= n ? text : text.substr(0, n);
}

}  // namespace

PrimaryNode::PrimaryNode(std::shared_ptr<llm::ChatModel> default_model, NodeRunners runners)
    : runners_(std::move(runners)) {
  logger()->info("Initializing the Primary Node");
  // "default" is the first entry, so get_status lists it first and the node can answer at once.
  nodes_.emplace_back("default", default_model ? std::move(default_model) : make_default_model());
}

json PrimaryNode::register_node(const std::string& node_id, std::shared_ptr<llm::ChatModel> node_model) {
  {
    std::lock_guard lock(mutex_);
    // An existing id is overwritten in place and keeps its position. A null model may be stored,
    // and process then treats that node as not found.
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n.first == node_id; });
    if (it != nodes_.end()) it->second = std::move(node_model);
    else nodes_.emplace_back(node_id, std::move(node_model));
  }
  logger()->info("Registered new node: {}", node_id);
  return {{"status", "success"}, {"message", "Node " + node_id + " registered successfully"}};
}

json PrimaryNode::unregister_node(const std::string& node_id) {
  bool removed = false;
  // "default" is refused here, so the fallback in process always has an entry to look up; an
  // unknown id also ends in the error answer.
  if (node_id != "default") {
    std::lock_guard lock(mutex_);
    auto it = std::find_if(nodes_.begin(), nodes_.end(), [&](auto& n) { return n.first == node_id; });
    if (it != nodes_.end()) {
      nodes_.erase(it);
      removed = true;
    }
  }
  if (removed) {
    logger()->info("Unregistered node: {}", node_id);
    return {{"status", "success"}, {"message", "Node " + node_id + " unregistered successfully"}};
  }
  logger()->warn("Failed to unregister node: {}", node_id);
  return {{"status", "error"}, {"message", "Node not found or cannot unregister default node"}};
}

json PrimaryNode::get_status() const {
  json ids = json::array();
  {
    std::lock_guard lock(mutex_);
    for (const auto& n : nodes_) ids.push_back(n.first);
  }
  // status is the constant "operational"; only the id list and the timestamp change between calls.
  return {{"status", status}, {"nodes", ids}, {"timestamp", iso_local_now()}};
}

std::shared_ptr<llm::ChatModel> PrimaryNode::find(const std::string& node_id) const {
  std::lock_guard lock(mutex_);
  for (const auto& n : nodes_)
    if (n.first == node_id) return n.second;
  return nullptr;
}

std::vector<llm::Tool> PrimaryNode::tools() const {
  // Copied so each tool lambda owns its runners and stays callable after this node is gone.
  NodeRunners runners = runners_;
  return {
      {"browser_use", kBrowserDescription, {{"task"}},
       [runners](const json& args) -> llm::ToolOutput {
         return reduce_to_text(runners.browser(text_arg(args, "task"), std::nullopt)).text;
       }},
      {"mcp_use", kMcpDescription, {{"task"}},
       [runners](const json& args) -> llm::ToolOutput {
         return reduce_to_text(runners.mcp(text_arg(args, "task"))).text;
       }},
      {"claude_code", kClaudeCodeDescription, {{"prompt"}, {"repo"}},
       [runners](const json& args) -> llm::ToolOutput {
         return reduce_to_text(runners.claude_code(text_arg(args, "prompt"), text_arg(args, "repo"))).text;
       }},
  };
}

llm::ChatPromptTemplate PrimaryNode::agent_prompt() {
  llm::ChatPromptTemplate prompt;
  prompt.system(kSystemPrompt).human("{input}").placeholder("agent_scratchpad");
  return prompt;
}

json PrimaryNode::process_request(const json& request) {
  logger()->info("🚀 [PrimaryNode] Processing request...");
  try {
    return process(request);
  } catch (const std::exception& e) {
    logger()->error("💥 [PrimaryNode] Error processing request: {}", e.what());
    logger()->error("Full process_request error traceback:\n{}", e.what());
    return {{"status", "error"}, {"message", std::string("Error processing request: ") + e.what()}};
  }
}

json PrimaryNode::process(const json& request) {
  // Checks run in this order: a non-object request or a non-string user_prompt throws, while an
  // absent, null or empty prompt returns the "User prompt is required" answer without throwing.
  if (!request.is_object()) throw std::runtime_error("the request must be a JSON object");
  std::string node_id = "default";
  if (request.contains("node_id") && !request["node_id"].is_null()) {
    const json& id = request["node_id"];
    // A non-string id, such as a number, is looked up by its JSON text.
    node_id = id.is_string() ? id.get<std::string>() : dump_json(id);
  }
  std::string prompt;
  if (request.contains("user_prompt") && !request["user_prompt"].is_null()) {
    if (!request["user_prompt"].is_string()) throw std::runtime_error("user_prompt must be text");
    prompt = request["user_prompt"].get<std::string>();
  }
  json parameters = request.contains("parameters") ? request["parameters"] : json();

  logger()->info("📋 [PrimaryNode] Request details - node_id: {}, user_prompt: {}...", node_id,
                 first_chars(prompt, 100));
  if (prompt.empty()) {
    logger()->error("❌ [PrimaryNode] User prompt is required");
    return {{"status", "error"}, {"message", "User prompt is required"}};
  }
  // An unknown id is not an error: the request runs on "default", and the answer reports "default"
  // as its node_id.
  auto model = find(node_id);
  if (!model) {
    logger()->warn("⚠️ [PrimaryNode] Node {} not found, using default node", node_id);
    node_id = "default";
    model = find(node_id);
  }
  logger()->info("🔧 [PrimaryNode] Using node: {}", node_id);
  if (!model) throw std::runtime_error("the model of node " + node_id + " is not available");

  auto tools = this->tools();
  std::string names = "[";
  // With the three tools this builds "['browser_use', 'mcp_use', 'claude_code']", which is used
  // only for the log line.
  for (std::size_t i = 0; i < tools.size(); ++i) names += (i ? ", '" : "'") + tools[i].name + "'";
  names += "]";
  logger()->info("🛠️ [PrimaryNode] Tools available: {}", names);

  logger()->info("🔧 [PrimaryNode] Creating local prompt template...");
  auto prompt_template = agent_prompt();
  logger()->info("✅ [PrimaryNode] Prompt template created");

  logger()->info("🔧 [PrimaryNode] Creating agent...");
  auto agent = llm::make_tool_calling_agent(model, tools, prompt_template);
  if (!agent.ok()) throw std::runtime_error(agent.error);
  llm::AgentExecutor executor(agent.agent, llm::AgentOptions{.verbose = false});
  logger()->info("✅ [PrimaryNode] Agent created successfully");

  // Only a non-empty object is bound; absent, null, array or {} parameters leave the executor as
  // made.
  if (parameters.is_object() && !parameters.empty()) {
    logger()->info("🔧 [PrimaryNode] Binding model parameters...");
    executor.bind(parameters);
  }

  logger()->info("🚀 [PrimaryNode] Processing request with node: {}", node_id);
  auto run = executor.run(json{{"input", prompt}});
  if (!run.ok) throw std::runtime_error(run.error);
  logger()->info("✅ [PrimaryNode] Request processed successfully");

  // A result without "output" answers an empty string, and a non-string output is returned as its
  // JSON text.
  const json& output = run.result.contains("output") ? run.result["output"] : json("");
  return {{"status", "success"},
          {"node_id", node_id},
          {"response", output.is_string() ? output.get<std::string>() : dump_json(output)},
          {"timestamp", iso_local_now()}};
}

PrimaryNode& get_primary_node() {
  // A function-local static, so the first caller builds it once even under concurrent calls, with
  // the default model and the default node runners.
  static PrimaryNode node;
  return node;
}

}  // namespace vantrel
