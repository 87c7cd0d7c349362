/*
 * Builds the relative request paths of the Orsivo API, to which callers prepend a base URL. Fixed
 * routes return literals, and each route that takes an identifier joins a literal prefix to that
 * identifier passed through encode_path_segment.
 */
#include "clients/orsivo_api.hpp"

#include "core/url.hpp"

namespace vantrel::orsivo {

namespace {

// Only the segment is encoded; the prefix is copied as it stands, so every prefix passed here must
// end in its own slash.
std::string with_segment(std::string_view prefix, std::string_view segment) {
  std::string path(prefix);
  path += encode_path_segment(segment);
  return path;
}

}  // namespace

std::string auth_token_path() { return "/node-secure-credentials/auth/token"; }

std::string node_credentials_path(std::string_view node_id) {
  return with_segment("/node-secure-credentials/node/", node_id);
}

std::string person_node_credentials_path(std::string_view person_id) {
  return with_segment("/node-secure-credentials/person/", person_id);
}

std::string plugin_credentials_path(std::string_view person_id) {
  return with_segment("/plugin-secure-credentials/person/", person_id);
}

std::string generate_task_events_path() { return "/node-task-events/generate/task/events"; }

// The trailing slash is part of the route.
std::string task_events_path() { return "/node-task-events/"; }

// The count is written in decimal before encoding, so 7 gives /node-task-events/cleanup/7 and -3
// gives the segment -3.
std::string cleanup_task_events_path(long long days) {
  return with_segment("/node-task-events/cleanup/", std::to_string(days));
}

std::string autopilot_chat_session_path(std::string_view node_host_autopilot_id) {
  return with_segment("/node-chat/sessions/autopilot/", node_host_autopilot_id);
}

std::string owner_node_instances_path(std::string_view person_id) {
  return with_segment("/tarnix-node-instance/owner/", person_id);
}

std::string node_instance_path(std::string_view node_id) {
  return with_segment("/tarnix-node-instance/", node_id);
}

std::string server_pods_path() { return "/node-server-pod/"; }

std::string oracle_sessions_path() { return "/node-oracle/tarnix-node-instance/sessions"; }

}  // namespace vantrel::orsivo
