#pragma once
// Carries a question from the orchestrator's agent to another of the person's node instances:
// to the node API of the server pod it runs on, or else through the Orsivo node-oracle
// endpoint. Made anew for each question; it keeps no state of its own.
#include <memory>
#include <optional>
#include <string>

#include "services/orchestrator_service.hpp"

namespace vantrel {

// Bounds of the oracle's requests.
inline constexpr double kNodeOracleLookupTimeoutSeconds = 10.0;
inline constexpr double kNodeOracleRequestTimeoutSeconds = 30.0;

class AutopilotNodeOracleService {
 public:
  explicit AutopilotNodeOracleService(std::shared_ptr<OrchestratorService> orchestrator);

  // The node's reply as text: an object as its JSON text, a text unchanged. Throws
  // OrchestratorError (validation: no pod with that id; runtime: a failed reply or one that is
  // not JSON) and std::runtime_error when a request got no answer at all.
  std::string handle_request(const std::string& node_id, const std::string& question,
                             const std::optional<std::string>& server_pod_id,
                             const std::optional<std::string>& task_id = std::nullopt,
                             const std::optional<std::string>& event_id = std::nullopt);

 private:
  HttpResult send_to_pod(const std::string& node_id, const std::string& question, const std::string& server_pod_id,
                         const std::optional<std::string>& task_id, const std::optional<std::string>& event_id);

  std::shared_ptr<OrchestratorService> orchestrator_;
};

}  // namespace vantrel
