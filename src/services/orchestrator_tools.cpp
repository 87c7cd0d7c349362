// The orchestrator agent's tools. Each reaches the process-wide orchestrator (the one made
// last) at call time, not the one whose run is under way.
#include <stdexcept>

#include "core/log.hpp"
#include "core/url.hpp"
#include "llm/openai_service.hpp"
#include "services/autopilot_node_oracle_service.hpp"
#include "services/orchestrator_internal.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel::orchestrator_detail {
namespace {

using llm::ArgType;
using llm::Tool;
using llm::ToolOutput;

// Each call asks get_logger for the logger named "orchestrator_service", so every tool's log lines
// share that one name.
std::shared_ptr<spdlog::logger> logger() { return get_logger("orchestrator_service"); }

// The orchestrator is looked up when the tool runs, so a tool called during one orchestrator's run
// uses whichever instance was made last. With none made it throws OrchestratorError, and callers
// do this outside their try blocks, so that error is not logged there.
std::shared_ptr<OrchestratorService> require_orchestrator() {
  auto orchestrator = get_orchestrator();
  if (!orchestrator) throw OrchestratorError("Orchestrator not initialized");
  return orchestrator;
}

// Yields the argument only when it is present and a JSON string. A missing key, null, a number or
// a list all give an empty string, so callers test for emptiness.
std::string arg_text(const json& args, const char* name) {
  const auto it = args.find(name);
  return it != args.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// Unlike arg_text, keeps non-string values as their JSON text, so a numeric task_id 42 becomes
// "42". Only a missing key or an explicit null yields nullopt.
std::optional<std::string> optional_arg(const json& args, const char* name) {
  const auto it = args.find(name);
  if (it == args.end() || it->is_null()) return std::nullopt;
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// Gives JSON null when the record is not an object or lacks the field, so the result objects below
// always carry their full set of keys, even for malformed entries.
json member_or_null(const json& record, const char* name) {
  return record.is_object() && record.contains(name) ? record[name] : json(nullptr);
}

// The node record, for tools that fail with "Failed to get node details" on an error reply.
json fetch_node(const OrchestratorService& orchestrator, const std::string& node_id) {
  // The node id goes through encode_path_segment before it is joined to the route.
  const HttpResult reply = orsivo_get(orchestrator, "/tarnix-node-instance/" + encode_path_segment(node_id),
                                      kOrchestratorOrsivoTimeoutSeconds);
  // Every status of 400 or above collapses into this one message and the reply body is dropped;
  // below 400 the body is returned without any check of its shape.
  if (reply.status >= 400) throw OrchestratorError("Failed to get node details");
  return reply.json_body();
}

// Asks for the nodes owned by the orchestrator's person and reduces each to five fields, renaming
// node_instance_id to node_id, node_name to name and node_desc to description.
ToolOutput get_tarnix_node_instances(const json&) {
  auto orchestrator = require_orchestrator();
  try {
    const std::string person = orchestrator->get_person_id();
    logger()->info("Getting node instances for person: {}", person);
    const HttpResult reply = orsivo_get(*orchestrator, "/tarnix-node-instance/owner/" + encode_path_segment(person),
                                        kOrchestratorOrsivoTimeoutSeconds);
    if (reply.status >= 400) throw OrchestratorError("Failed to get node instances");
    const json nodes = reply.json_body();
    // A successful reply that is not a list is rejected here rather than iterated, since iterating
    // a JSON object would walk its values.
    if (!nodes.is_array()) throw OrchestratorError("Failed to get node instances: the reply is not a list");
    json out = json::array();
    for (const json& node : nodes) {
      out.push_back({{"node_id", member_or_null(node, "node_instance_id")},
                     {"name", member_or_null(node, "node_name")},
                     {"description", member_or_null(node, "node_desc")},
                     {"model_name", member_or_null(node, "model_name")},
                     {"server_pod_id", member_or_null(node, "server_pod_id")}});
    }
    return dump_json(out);
  } catch (const std::exception& e) {
    // Failures are logged, then rethrown unchanged so the agent run and the autopilot's retry
    // logic see the original exception.
    logger()->error("Error getting node instances: {}", e.what());
    throw;
  }
}

ToolOutput whoami(const json&) {
  auto orchestrator = require_orchestrator();
  const auto node_id = orchestrator->current_node_id();
  // With no run in progress this is an ordinary tool result, not an error.
  if (!node_id) return "No current node context available";
  try {
    const json node = fetch_node(*orchestrator, *node_id);
    return dump_json(json{{"model_name", member_or_null(node, "model_name")},
                          {"container_host", member_or_null(node, "container_host")},
                          {"system_message", member_or_null(node, "system_message")},
                          {"node_desc", member_or_null(node, "node_desc")}});
  } catch (const std::exception& e) {
    logger()->error("Error getting node identity: {}", e.what());
    throw;
  }
}

ToolOutput node_oracle(const json& args) {
  const std::string node_id = arg_text(args, "node_id");
  const std::string question = arg_text(args, "question");
  // Blank or whitespace-only arguments fail as validation errors before the orchestrator is looked
  // up, and because this is outside the try block they are not logged by the handlers below.
  if (strip(node_id).empty())
    throw OrchestratorError("node_id is required and cannot be empty", OrchestratorError::Kind::validation);
  if (strip(question).empty())
    throw OrchestratorError("question is required and cannot be empty", OrchestratorError::Kind::validation);
  auto orchestrator = require_orchestrator();
  // Only the first 100 characters of the question reach the log.
  logger()->info("Calling node_oracle with node_id: {}, question: {}...", node_id, first_characters(question, 100));
  try {
    const json node = fetch_node(*orchestrator, node_id);
    // A non-object node record is replaced by an empty object so the lookup yields nullopt. A
    // numeric server_pod_id is passed on as its JSON text.
    const std::optional<std::string> pod = optional_arg(node.is_object() ? node : json::object(), "server_pod_id");
    AutopilotNodeOracleService oracle(orchestrator);
    return oracle.handle_request(node_id, question, pod, optional_arg(args, "task_id"), optional_arg(args, "event_id"));
  } catch (const OrchestratorError& e) {
    logger()->error("{}{}",
                    e.kind() == OrchestratorError::Kind::validation ? "NODE_ORACLE Validation Error: "
                                                                    : "NODE_ORACLE Runtime Error: ",
                    e.what());
    throw;
  } catch (const std::exception& e) {
    logger()->error("NODE_ORACLE Unexpected Error: {}", e.what());
    throw OrchestratorError(std::string("Unexpected error in node_oracle: ") + e.what());
  }
}

// Performs no analysis. It only checks the current run's messages for an image and otherwise
// points the agent to node_oracle.
ToolOutput analyze_image(const json& args) {
  auto orchestrator = require_orchestrator();
  const auto messages = orchestrator->current_messages();
  // Only the newest message counts, so an image attached to any earlier message is treated as
  // absent.
  if (messages.empty() || !messages.back().image)
    return "I apologize, but I don't see any image in our current conversation. Please provide an image if you'd "
           "like me to analyze one.";
  const std::string question = arg_text(args, "question");
  logger()->info("Analyzing image with question: {}", question);
  return "Image analysis requested for: " + question +
         ". Please use node_oracle with a vision-capable model for detailed image analysis.";
}

ToolOutput list_user_storage_files(const json&) {
  // get_openai_client throws OrchestratorError when there is no orchestrator, no PERSON_ID or no
  // key. A failed listing throws with the client's error text.
  const auto client = get_openai_client();
  const llm::FilesResult files = client->list_files();
  if (!files.ok) throw OrchestratorError(files.error);
  json out = json::array();
  for (const json& f : files.files) {
    out.push_back({{"id", member_or_null(f, "id")},
                   {"filename", member_or_null(f, "filename")},
                   {"bytes", member_or_null(f, "bytes")},
                   {"created_at", member_or_null(f, "created_at")},
                   {"purpose", member_or_null(f, "purpose")},
                   {"status", member_or_null(f, "status")}});
  }
  return dump_json(out);
}

ToolOutput analyze_files(const json& args) {
  std::vector<std::string> ids;
  // A missing file_list gives an empty id list. Any entry that is not a JSON string makes
  // get<std::string> throw a JSON type error, which escapes the tool without being wrapped.
  for (const json& id : args.value("file_list", json::array())) ids.push_back(id.get<std::string>());
  const auto client = get_openai_client();
  const llm::CompletionResult reply =
      client->create_chat_completion(llm::file_analysis_request("o3", ids, arg_text(args, "prompt"), 1.0));
  if (!reply.ok) throw OrchestratorError(reply.error);
  return reply.content;
}

ToolOutput manage_conversation(const json& args) {
  // The returned pointer is discarded, so this call only makes the tool throw when no orchestrator
  // exists. Every later failure comes back as returned text instead of an exception.
  require_orchestrator();
  const std::string session_id = arg_text(args, "session_id");
  const std::string message = arg_text(args, "message");
  if (session_id.empty())
    return "Error: No session ID provided. This tool requires a valid chat session ID from the task context.";
  if (strip(message).empty()) return "Error: Message content cannot be empty";
  try {
    SupabaseStateService store;
    if (!store.is_enabled()) return "Error: Supabase service is not available or not configured";
    // The session id is passed wrapped as a JSON string, and the message is stored stripped.
    if (!store.create_conversation_message(json(session_id), strip(message)))
      return "❌ Failed to add message to conversation session " + session_id;
    // The confirmation echoes at most 100 characters and adds "..." only when character_count
    // exceeds 100. A 150-character message therefore shows its first 100 characters followed by
    // "...".
    return "✅ Added message to conversation session " + session_id + ": " + first_characters(message, 100) +
           (character_count(message) > 100 ? "..." : "");
  } catch (const std::exception& e) {
    logger()->error("Conversation Management Error: {}", e.what());
    return std::string("Error managing conversation: ") + e.what();
  }
}

}  // namespace

// Each Tool pairs the name and description the model reads with its argument list and its handler.
// The tools with empty argument lists ignore whatever arguments they receive.
std::vector<llm::Tool> make_orchestrator_tools() {
  return {
      Tool{"get_tarnix_node_instances",
           "Get the list of the user's tarnix node instances. Returns a list of nodes with their name, description, "
           "and ID. Use this to find the appropriate node instance ID for interacting with NODE_ORACLE.",
           {},
           get_tarnix_node_instances},
      Tool{"whoami",
           "Use this tool to get information about your identity and capabilities. Returns your model name, "
           "container host, system message, and description.",
           {},
           whoami},
      Tool{"node_oracle",
           "Use this tool when you need specialized knowledge or capabilities that you don't have. \n"
           "First call get_tarnix_node_instances to get available nodes, then choose the most appropriate one.\n"
           "Input should be JSON: {\"node_id\": \"node_instance_id\", \"question\": \"question\"}",
           {{"node_id"}, {"question"}, {"task_id", ArgType::text, false}, {"event_id", ArgType::text, false}},
           node_oracle},
      Tool{"analyze_image",
           "Use this tool ONLY when there is an image in the current conversation that needs to be analyzed. \n"
           "Before using this tool, check if the user's message contains an image.",
           {{"question"}},
           analyze_image},
      Tool{"list_user_storage_files",
           "Use this tool to list the files in the user's storage. Returns a list of files with their name, size, "
           "and last modified date.",
           {},
           list_user_storage_files},
      Tool{"analyze_files",
           "Use this tool to analyze a file. Input should be JSON: {\"file_list\": [\"file_id1\", \"file_id2\"], "
           "\"prompt\": \"prompt\"}.\n"
           "The file_list is a list of file IDs to analyze. The prompt is a prompt to analyze the files. You can use "
           "the list_user_storage_files tool to get the file IDs.",
           {{"file_list", ArgType::text_list}, {"prompt"}},
           analyze_files},
      Tool{"manage_conversation",
           "Add a new message to the autopilot chat conversation system.\n"
           "\n"
           "Args:\n"
           "    session_id: The chat session ID from the task context\n"
           "    message: The message content to add\n"
           "\n"
           "Returns:\n"
           "    str: Success message or error description",
           {{"session_id"}, {"message"}},
           manage_conversation},
  };
}

}  // namespace vantrel::orchestrator_detail
