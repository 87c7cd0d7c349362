/*
 * Routes a prompt to a node by identifier and records the call in the shared recent-requests ring.
 * use_node turns the identifier into text and calls run, catching any std::exception into an error
 * map plus an "Error" ring entry. run picks the browser runner, the MCP or Claude Code runner, or,
 * for any other identifier, the injected primary node or get_primary_node(). Node runner results
 * are reduced to text with reduce_to_text, while the primary node's map is returned unchanged.
 */
#include "nodes/node_service.hpp"

#include "core/log.hpp"
#include "core/timestamp.hpp"

namespace vantrel {
namespace {

auto logger() { return get_logger("node_service"); }

std::string shortened(const std::string& text, std::size_t limit) {
  return text.size() > limit ? text.substr(0, limit) + "..." : text;
}

// A number such as 42 becomes "42" via dump_json, and the JSON string "abc" becomes abc without
// quotes.
std::string as_text(const json& value) { return value.is_string() ? value.get<std::string>() : dump_json(value); }

}  // namespace

NodeService::NodeService(RecentRequests& recent_requests, PrimaryNode* primary, NodeRunners runners)
    : recent_requests_(recent_requests), primary_(primary), runners_(std::move(runners)) {}

json NodeService::use_node(const json& node_id_value, const json& prompt,
                           const std::optional<std::string>& person_id) {
  const std::string node_id = as_text(node_id_value);
  // Failures anywhere in run, including the prompt type check, end up here and are recorded with
  // their message.
  try {
    return run(node_id, prompt, person_id);
  } catch (const std::exception& e) {
    logger()->error("💥 [NodeService] Error using node {}: {}", node_id, e.what());
    logger()->error("Full node service error traceback:\n{}", e.what());
    recent_requests_.append({{"timestamp", iso_local_now()},
                             {"node_id", node_id},
                             {"status", "error"},
                             {"error", e.what()},
                             {"request_type", "Error"}});
    return {{"status", "error"}, {"node_id", node_id}, {"message", std::string("Error using node: ") + e.what()}};
  }
}

json NodeService::run(const std::string& node_id, const json& prompt_value,
                      const std::optional<std::string>& person_id) {
  logger()->info("🚀 [NodeService] use_node called - node_id: {}, person_id: {}", node_id,
                 person_id.value_or("None"));
  // Throwing here lets use_node record a non-text prompt as an error entry.
  if (!prompt_value.is_string()) throw std::runtime_error("the prompt must be text");
  const std::string prompt = prompt_value.get<std::string>();
  logger()->info("📝 [NodeService] Prompt: {}", shortened(prompt, 100));

  if (node_id == BROWSER_NODE_ID) {
    logger()->info("🌐 [NodeService] Detected browser node ID: {}", node_id);
    logger()->info("🔧 [NodeService] Creating BrowserUseNode instance...");
    logger()->info("✅ [NodeService] BrowserUseNode created");
    logger()->info("🚀 [NodeService] Running browser task...");
    // Only the browser runner receives person_id.
    NodeResult result = runners_.browser(prompt, person_id);
    logger()->info("✅ [NodeService] Browser task completed");
    // The rule only chooses which log line follows; the text is used the same way in every case.
    ReducedText reduced = reduce_to_text(result);
    switch (reduced.rule) {
      case ReducedText::Rule::content_attribute:
        logger()->info("📄 [NodeService] Extracted content from result.content");
        break;
      case ReducedText::Rule::content_entry: logger()->info("📄 [NodeService] Extracted content from result dict"); break;
      case ReducedText::Rule::already_text: logger()->info("📄 [NodeService] Result is already a string"); break;
      case ReducedText::Rule::converted: logger()->info("📄 [NodeService] Converted result to string"); break;
    }
    // The browser entry keeps the prompt and a 500-character result but has no status or
    // request_type, while the reply carries the full text.
    recent_requests_.append({{"timestamp", iso_local_now()},
                             {"node_id", node_id},
                             {"prompt", prompt},
                             {"result", shortened(reduced.text, 500)}});
    logger()->info("📋 [NodeService] Request logged to recent_requests");
    logger()->info("✅ [NodeService] Browser node response created successfully");
    return {{"status", "success"}, {"result", reduced.text}, {"timestamp", iso_local_now()}};
  }

  if (node_id == MCP_NODE_ID || node_id == CLAUDE_CODE_NODE_ID) {
    const bool mcp = node_id == MCP_NODE_ID;
    NodeResult result;
    if (mcp) {
      logger()->info("🔧 [NodeService] Detected MCP node ID: {}", node_id);
      logger()->info("🚀 [NodeService] Running MCP task...");
      result = runners_.mcp(prompt);
      logger()->info("✅ [NodeService] MCP task completed");
    } else {
      logger()->info("💻 [NodeService] Detected Claude Code node ID: {}", node_id);
      logger()->info("🚀 [NodeService] Running Claude Code task...");
      // Claude Code always runs on the repository ".".
      result = runners_.claude_code(prompt, ".");
      logger()->info("✅ [NodeService] Claude Code task completed");
    }
    std::string text = reduce_to_text(result).text;
    // MCP and Claude Code entries record neither the prompt nor the result.
    recent_requests_.append({{"timestamp", iso_local_now()},
                             {"node_id", node_id},
                             {"status", "success"},
                             {"request_type", mcp ? "MCP Task" : "Claude Code Task"}});
    logger()->info(mcp ? "✅ [NodeService] MCP response created successfully"
                       : "✅ [NodeService] Claude Code response created successfully");
    return {{"status", "success"}, {"node_id", node_id}, {"result", text}};
  }

  logger()->warn("⚠️ [NodeService] Unknown node ID: {}", node_id);
  logger()->info("🔧 [NodeService] Using primary node as fallback...");
  json request{{"node_id", node_id}, {"user_prompt", prompt}, {"system_prompt", "You are a helpful AI assistant."}};
  logger()->info("🚀 [NodeService] Processing with primary node...");
  // A null primary_ falls back to get_primary_node().
  PrimaryNode& primary = primary_ ? *primary_ : get_primary_node();
  json result = primary.process_request(request);
  logger()->info("✅ [NodeService] Primary node processing completed");
  recent_requests_.append({{"timestamp", iso_local_now()},
                           {"node_id", node_id},
                           {"status", result.is_object() && result.contains("status") ? result["status"] : json("unknown")},
                           {"request_type", "Primary Node"}});
  logger()->info("✅ [NodeService] Primary node response created");
  return result;
}

}  // namespace vantrel
