#pragma once
// The orchestrator: answers a prompt on behalf of one of the person's nodes with a tool-calling
// agent whose model is chosen per node. Unlike most components its operations pass failures on
// (as OrchestratorError), because the autopilot's retry logic depends on seeing them.
#include <functional>
#include <iosfwd>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/clock.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"
#include "llm/agent_executor.hpp"
#include "llm/chat_model.hpp"

namespace vantrel {

namespace llm {
class OpenAiService;
}  // namespace llm

// Bound on each of the orchestrator's own Orsivo requests, so a silent service cannot hold an
// agent run (and the autopilot cycle around it) for ever.
inline constexpr double kOrchestratorOrsivoTimeoutSeconds = 60.0;

struct NodeCredentials {
  std::string container_host;
  json credentials = json::object();
  json node_details = json::object();
};

struct ChatMessage {
  std::string role;
  std::string content;
  std::optional<std::string> image;
};

// Validation failures (bad arguments) and run-time failures are told apart for the node_oracle
// tool's log lines; both carry the exact failure text.
class OrchestratorError : public std::runtime_error {
 public:
  enum class Kind { validation, runtime };
  explicit OrchestratorError(const std::string& text, Kind kind = Kind::runtime)
      : std::runtime_error(text), kind_(kind) {}
  Kind kind() const { return kind_; }

 private:
  Kind kind_;
};

using OrchestratorLog = std::function<void(const std::string&)>;

struct OrchestratorOptions {
  // Empty: the built-in Orsivo API base. Tests point it at a loopback fake.
  std::string base_url;
  std::shared_ptr<HttpClient> http;  // null: the process's default client
  // Where the agent's verbose step report goes; null: standard output.
  std::ostream* verbose_out = nullptr;
  // Waits between streamed pieces; null: the system clock.
  std::shared_ptr<Clock> clock;
};

class OrchestratorService : public std::enable_shared_from_this<OrchestratorService> {
 public:
  // Reads ORSIVO_TOKEN; throws OrchestratorError("ORSIVO_TOKEN environment variable is required").
  // Use make_orchestrator_service so the new instance becomes the process-wide one.
  explicit OrchestratorService(OrchestratorOptions options = {});
  ~OrchestratorService();

  const HttpFields& api_headers() const;
  const std::string& base_url() const;
  const std::shared_ptr<HttpClient>& http() const;

  std::string get_person_id() const;
  NodeCredentials fetch_primary_node_credentials(const std::string& node_id);
  std::shared_ptr<llm::ChatModel> create_chat_model(const std::string& node_id, bool streaming = false,
                                               bool has_image = false);
  std::unique_ptr<llm::AgentExecutor> create_agent_executor(const std::string& node_id, const std::string& session_id,
                                                       const std::string& person_id,
                                                       std::vector<ChatMessage>& messages,
                                                       const json& chat_history = nullptr,
                                                       OrchestratorLog on_log = {});
  // Blocking; returns the agent's answer. `messages` (when given and not empty) grows by the
  // user's message; an empty or absent list is replaced by a fresh one for the run.
  std::string chat(const std::string& node_id, const std::string& message,
                   const std::optional<std::string>& session_id = std::nullopt,
                   const std::optional<std::string>& person_id = std::nullopt,
                   std::vector<ChatMessage>* messages = nullptr, OrchestratorLog on_log = {});
  void create_streaming_chat(const std::string& node_id, const std::string& message,
                             const std::function<void(const std::string&)>& on_token,
                             const std::string& session_id, const std::string& person_id,
                             std::vector<ChatMessage>& messages, const json& chat_history = nullptr,
                             OrchestratorLog on_log = {});

  // The current run's node, session and messages (copies: tools read them from other threads).
  std::optional<std::string> current_node_id() const;
  std::optional<std::string> current_session_id() const;
  std::vector<ChatMessage> current_messages() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Constructs an orchestrator and makes it the process-wide one (the last one made).
// Throws OrchestratorError as the constructor does.
std::shared_ptr<OrchestratorService> make_orchestrator_service(OrchestratorOptions options = {});
// The process-wide orchestrator, or null when none was made.
std::shared_ptr<OrchestratorService> get_orchestrator();

// An OpenAI client with the person's own key from the Orsivo service. Throws OrchestratorError
// without an orchestrator, without PERSON_ID, or when the reply holds no `openai_key`.
// `base_url` empty: OPENAI_BASE_URL, else the public endpoint.
std::unique_ptr<llm::OpenAiService> get_openai_client(const std::string& base_url = {});

}  // namespace vantrel
