#pragma once
// The client of the Supabase project's PostgREST interface: autopilot state rows, node events,
// notes and the node host lookup. Every operation answers false or none on failure and logs
// why; nothing throws. After construction an instance changes no state, so threads may share it.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "config/autopilot_config.hpp"
#include "core/clock.hpp"
#include "core/fernet.hpp"
#include "core/http_client.hpp"
#include "core/json.hpp"

namespace vantrel {

class SupabaseStateService : public NodeHostDirectory {
 public:
  // An empty URL or key is taken from SUPABASE_URL / SUPABASE_ANON_KEY, after the working
  // directory's .env has filled in variables not set otherwise. Without both: disabled.
  explicit SupabaseStateService(std::string supabase_url = {}, std::string api_key = {},
                                std::shared_ptr<HttpClient> http = nullptr,
                                std::shared_ptr<Clock> clock = nullptr);

  bool is_enabled() const override { return enabled_; }
  const std::string& supabase_url() const { return supabase_url_; }
  const std::string& base_url() const { return base_url_; }  // {url}/rest/v1
  const HttpFields& headers() const { return headers_; }

  // Autopilot state rows, matched by description.
  bool update_state_status(const std::string& state_description, const std::string& status,
                           const std::string& log_message = "");
  bool mark_state_in_progress(const std::string& state_description, const std::string& log_message = "");
  bool mark_state_completed(const std::string& state_description, const std::string& log_message = "");
  bool mark_state_not_started(const std::string& state_description, const std::string& log_message = "");
  bool reset_all_states();
  std::optional<json> get_all_states();

  // Node events. Identifiers are JSON values (numbers or texts) as the callers hold them.
  bool update_node_event_status(const json& event_id, const std::string& status,
                                const std::string& log_message = "");
  bool mark_node_event_in_progress(const json& event_id, const std::string& log_message = "");
  bool mark_node_event_completed(const json& event_id, const std::string& log_message = "");
  bool mark_node_event_failed(const json& event_id, const std::string& log_message = "");
  std::optional<json> get_node_events_by_person(const std::string& person_id);
  // A list of {id, status, log_message?}; true when every entry was applied.
  bool batch_update_node_events(const json& event_updates);

  // Notes. A task id of null, 0 or "" is left out; an empty person id means the autopilot's.
  bool create_node_note(const json& event_id, const std::string& note_content, const json& task_id = nullptr,
                        const std::string& person_id = "");
  std::optional<json> get_node_notes_by_event(const json& event_id);
  std::optional<json> get_recent_notes_by_task(const json& task_id, int limit = 5);

  std::optional<NodeHostInfo> get_node_host_autopilot_info(const std::string& person_id) override;
  bool test_connection();

  // Conversation messages (supabase_conversations.cpp). Texts are stored as Fernet tokens when
  // ENCRYPTION_KEY holds a valid key, else in plain text.
  bool encryption_enabled() const { return fernet_.has_value(); }
  std::optional<json> get_autopilot_chat_session(const json& task_id, const std::string& person_id);
  // Newest first; each row's "message" replaced by its decrypted text or a placeholder.
  std::optional<json> get_conversation_history(const json& session_id, int limit = 10);
  // An empty sender or receiver means the autopilot's NODE_ID or PERSON_ID.
  bool create_conversation_message(const json& session_id, const std::string& message,
                                   const std::string& sender_id = "", const std::string& receiver_id = "");
  // The row members that store `message`: {cipher, iv, tag} or {message}.
  json _encrypt_conversation(const std::string& message) const;
  std::string _decrypt_conversation(const json& row) const;

  // One PostgREST exchange in the common frame, for this file and the conversation store:
  // failures are logged as "❌ Failed to {what}: ...", "❌ Network error {doing}: ..." or
  // "❌ Unexpected error {doing}: ...". The result is the reply's JSON (null for an empty
  // body) when the status is accepted, else none.
  struct Exchange {
    std::string method;
    std::string table;
    HttpFields query;
    std::optional<json> body;
    std::vector<long> accepted;
    std::string what;
    std::string doing;
    bool read = false;  // the reply must be JSON
  };
  std::optional<json> exchange(const Exchange& call) const;
  // The current UTC time as the rows carry it.
  std::string timestamp() const;

 private:
  std::shared_ptr<HttpClient> http_;
  std::shared_ptr<Clock> clock_;
  std::string supabase_url_;
  std::string api_key_;
  bool enabled_ = false;
  std::string base_url_;
  HttpFields headers_;
  std::optional<Fernet> fernet_;  // set once, at construction

  void _setup_encryption();
};

}  // namespace vantrel
