#pragma once
// The Orsivo service's request paths and its fixed public address. Every identifier goes
// through one percent-encoded path segment, so a hostile value cannot reach another route.
#include <string>
#include <string_view>

namespace vantrel::orsivo {

// Token exchange and node credentials live at the public base (orsivo_public_base_url() in
// config/service_addresses.hpp); the rest of the API is at the configured ORSIVO_BASE_URL.

// Public base.
std::string auth_token_path();
std::string node_credentials_path(std::string_view node_id);

// API base.
std::string person_node_credentials_path(std::string_view person_id);
std::string plugin_credentials_path(std::string_view person_id);
std::string generate_task_events_path();
std::string task_events_path();
std::string cleanup_task_events_path(long long days);
std::string autopilot_chat_session_path(std::string_view node_host_autopilot_id);
std::string owner_node_instances_path(std::string_view person_id);
std::string node_instance_path(std::string_view node_id);
std::string server_pods_path();
std::string oracle_sessions_path();

}  // namespace vantrel::orsivo
