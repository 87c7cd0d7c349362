/*
 * Forwards a question to a node instance by one of two routes. handle_request builds a body from
 * the orchestrator's current session and last message. It then either calls send_to_pod, which
 * looks up the pod and the node in parallel and posts to the pod's own URL, or posts that body to
 * the node-oracle sessions endpoint under the orchestrator's base URL. A send with no answer
 * throws std::runtime_error; a status of 400 or above and a non-JSON reply become
 * OrchestratorError. The parsed reply is finally unwrapped to text.
 */
#include "services/autopilot_node_oracle_service.hpp"

#include <future>
#include <stdexcept>

#include "config/autopilot_config.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "services/orchestrator_internal.hpp"

namespace vantrel {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("autopilot_node_oracle_service"); }

json optional_text(const std::optional<std::string>& value) { return value ? json(*value) : json(nullptr); }

// completed() false means no HTTP answer arrived at all. A reply with an error status still
// returns here, and each caller checks its status.
HttpResult send_checked(HttpClient& http, const HttpRequest& request) {
  HttpResult result = http.send(request);
  if (!result.completed())
    throw std::runtime_error(request.method + " " + request.url + " failed: " + result.describe());
  return result;
}

// Uses the orchestrator's base URL and API headers: the path "/node-server-pod/" is appended
// directly to base_url.
HttpRequest orsivo_request(const OrchestratorService& orchestrator, const std::string& method, const std::string& path,
                           double timeout_seconds) {
  HttpRequest request;
  request.method = method;
  request.url = orchestrator.base_url() + path;
  request.headers = orchestrator.api_headers();
  request.timeout_seconds = timeout_seconds;
  return request;
}

}  // namespace

AutopilotNodeOracleService::AutopilotNodeOracleService(std::shared_ptr<OrchestratorService> orchestrator)
    : orchestrator_(std::move(orchestrator)) {
  // A null orchestrator is rejected at construction, so the methods dereference orchestrator_
  // without checking.
  if (!orchestrator_) throw OrchestratorError("Orchestrator not initialized");
}

HttpResult AutopilotNodeOracleService::send_to_pod(const std::string& node_id, const std::string& question,
                                                   const std::string& server_pod_id,
                                                   const std::optional<std::string>& task_id,
                                                   const std::optional<std::string>& event_id) {
  const OrchestratorService& orch = *orchestrator_;
  HttpClient& http = *orch.http();
  // Both look-ups run at once; each future is waited for before either result is used, so
  // the slower one always finishes.
  auto pod_lookup = std::async(std::launch::async, [&]() -> json {
    const HttpResult reply =
        send_checked(http, orsivo_request(orch, "GET", "/node-server-pod/", kNodeOracleLookupTimeoutSeconds));
    if (reply.status >= 400)
      throw OrchestratorError("Failed to fetch pod information: " + std::to_string(reply.status));
    const json pods = reply.json_body();
    // Only the first pod whose pod_id is a string equal to server_pod_id is returned. A non-array
    // reply or no match ends in a validation error.
    if (pods.is_array()) {
      for (const json& pod : pods) {
        if (pod.is_object() && pod.contains("pod_id") && pod["pod_id"].is_string() &&
            pod["pod_id"].get<std::string>() == server_pod_id)
          return pod;
      }
    }
    throw OrchestratorError("No pod found with ID " + server_pod_id, OrchestratorError::Kind::validation);
  });
  auto node_lookup = std::async(std::launch::async, [&]() -> json {
    const HttpResult reply = send_checked(
        http, orsivo_request(orch, "GET", "/tarnix-node-instance/" + encode_path_segment(node_id),
                             kNodeOracleLookupTimeoutSeconds));
    if (reply.status >= 400) throw OrchestratorError("Failed to fetch node details: " + std::to_string(reply.status));
    // The node body is returned whatever its shape; a non-object makes node_referenced_id null
    // below.
    return reply.json_body();
  });
  pod_lookup.wait();
  node_lookup.wait();
  const json pod = pod_lookup.get();  // its failure is the one reported when both fail
  const json node = node_lookup.get();

  json body = json::object();
  // node_referenced_id is the node's node_ref_id, or null when the lookup did not give an object
  // with that member.
  body["node_referenced_id"] = node.is_object() && node.contains("node_ref_id") ? node["node_ref_id"] : json(nullptr);
  body["prompt"] = question;
  // person_id comes from the autopilot configuration, not from a caller argument.
  body["person_id"] = AutopilotConfig::person_id();
  body["task_id"] = optional_text(task_id);
  body["event_id"] = optional_text(event_id);

  HttpRequest request;
  request.method = "POST";
  // text_member gives "" when the pod has no pod_url, leaving the URL as the bare path.
  request.url = orchestrator_detail::text_member(pod, "pod_url") + "/api/node/use_node/extended";
  request.body = dump_json(body);
  // The pod request carries only a content type, not the orchestrator's API headers.
  request.headers = {{"Content-Type", "application/json"}};
  request.timeout_seconds = kNodeOracleRequestTimeoutSeconds;
  return send_checked(http, request);
}

std::string AutopilotNodeOracleService::handle_request(const std::string& node_id, const std::string& question,
                                                       const std::optional<std::string>& server_pod_id,
                                                       const std::optional<std::string>& task_id,
                                                       const std::optional<std::string>& event_id) {
  const OrchestratorService& orch = *orchestrator_;
  // The node-oracle body holds the current session id or null, the node id and the prompt, and
  // also the last message's image when that message has one.
  json direct = json::object();
  const auto session = orch.current_session_id();
  direct["node_chat_session_id"] = optional_text(session);
  direct["tarnix_node_instance_id"] = node_id;
  direct["prompt"] = question;
  const auto messages = orch.current_messages();
  if (!messages.empty() && messages.back().image) {
    direct["base64_image"] = *messages.back().image;
    logger()->info("Including image in node_oracle request");
  }

  // For "  " pod_named is true but use_pod is false, so the request goes through node-oracle yet a
  // result member is still unwrapped. The text "null" counts as no pod in both flags.
  const bool pod_named = server_pod_id && !server_pod_id->empty() && *server_pod_id != "null";
  const bool use_pod = server_pod_id && !orchestrator_detail::strip(*server_pod_id).empty() && *server_pod_id != "null";
  HttpResult reply;
  if (use_pod) {
    reply = send_to_pod(node_id, question, *server_pod_id, task_id, event_id);
  } else {
    HttpRequest request = orsivo_request(orch, "POST", "/node-oracle/tarnix-node-instance/sessions",
                                         kNodeOracleRequestTimeoutSeconds);
    request.body = dump_json(direct);
    reply = send_checked(*orch.http(), request);
  }

  // The error message includes the reply body, and the same text is logged before the throw.
  if (reply.status >= 400) {
    const std::string message = "API request failed with status " + std::to_string(reply.status) + ": " + reply.body;
    logger()->error("{}", message);
    throw OrchestratorError("Failed to get response from NODE_ORACLE: " + message);
  }
  json answer;
  try {
    answer = json::parse(reply.body);
  } catch (const json::exception& e) {
    throw OrchestratorError(std::string("Invalid JSON response: ") + e.what());
  }
  // A pod named without trimming (so blanks count here) makes a `result` member the answer.
  if (pod_named && answer.is_object() && answer.contains("result")) answer = answer["result"];
  // A JSON string comes back as its plain text, so a body of "\"hi\"" gives hi. Any other value is
  // returned as its JSON text.
  return answer.is_string() ? answer.get<std::string>() : dump_json(answer);
}

}  // namespace vantrel
