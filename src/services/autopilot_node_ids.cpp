// AutopilotConfig::load_node_ids lives beside the state store it asks, so the settings layer
// does not depend on the services above it.
#include "config/autopilot_config.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel {

void AutopilotConfig::load_node_ids(const std::string& person_id, std::ostream& out) {
  load_node_ids_with(person_id, [] { return std::make_unique<SupabaseStateService>(); }, out);
}

}  // namespace vantrel
