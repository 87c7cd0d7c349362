/*
 * Talks to the Supabase project's PostgREST tables for autopilot states, node events, notes and
 * the node host lookup. The constructor resolves the URL and key from its arguments or the
 * environment and, only when both are present, sets the enabled flag, the base URL and the auth
 * headers. Each operation starts with a debug-logged early return when disabled, then describes
 * one request as an Exchange. exchange() sends it through the injected HttpClient and turns
 * network errors, rejected statuses, unreadable bodies and exceptions into a logged empty result.
 * Write operations report success as a bool; reads return the row list.
 */
#include "services/supabase_state_service.hpp"

#include <algorithm>

#include "config/setup_config.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "core/url.hpp"
#include "config/dotenv.hpp"
#include "services/python_repr.hpp"

namespace vantrel {
namespace {

// Every request here, test_connection included, gives up after this many seconds.
constexpr double kTimeoutSeconds = 10;

std::shared_ptr<spdlog::logger> logger() { return get_logger("supabase_state_service"); }

// An identifier as text: numbers in decimal, texts as they are.
std::string id_text(const json& id) { return SetupConfig::text_form(id); }

// A PostgREST equality filter. The client percent-encodes the whole value, so nothing in it
// can add a parameter or change the operator.
std::string eq(const json& value) { return "eq." + id_text(value); }

// Null, false, 0 and "" count as not given, as for an optional id.
bool is_set(const json& value) { return SetupConfig::is_truthy(value); }

}  // namespace

// A null client or clock is replaced by the defaults; tests inject their own to avoid real network
// calls and real time.
SupabaseStateService::SupabaseStateService(std::string supabase_url, std::string api_key,
                                           std::shared_ptr<HttpClient> http, std::shared_ptr<Clock> clock)
    : http_(http ? std::move(http) : default_http_client()), clock_(clock ? std::move(clock) : system_clock()) {
  // Loads the .env file before the environment is read below, so values set only there are still
  // found.
  load_dotenv_once();
  if (supabase_url.empty()) supabase_url = environment().get_or("SUPABASE_URL", "");
  if (api_key.empty()) api_key = environment().get_or("SUPABASE_ANON_KEY", "");
  while (!supabase_url.empty() && supabase_url.back() == '/') supabase_url.pop_back();
  supabase_url_ = std::move(supabase_url);
  api_key_ = std::move(api_key);
  // The early return leaves `enabled_` false, `base_url_` and `headers_` empty and no Fernet key;
  // every operation checks `enabled_` before using them.
  if (supabase_url_.empty() || api_key_.empty()) {
    logger()->warn("Supabase URL or API key not provided. State updates will be disabled.");
    return;
  }
  enabled_ = true;
  base_url_ = supabase_url_ + "/rest/v1";
  // The anon key is sent both as "apikey" and as a bearer token. "return=minimal" asks writes for
  // no body, which is why write exchanges leave `read` false.
  headers_ = {{"apikey", api_key_},
              {"Authorization", "Bearer " + api_key_},
              {"Content-Type", "application/json"},
              {"Prefer", "return=minimal"}};
  _setup_encryption();
  logger()->info("SupabaseStateService initialized successfully");
}

// Goes through the injected clock, so rows and tests share one source of time.
std::string SupabaseStateService::timestamp() const { return iso_utc(clock_->now()); }

// Sends a single request and never throws. It returns none after logging in one of three forms,
// JSON null for an accepted write, or the parsed list for a read.
std::optional<json> SupabaseStateService::exchange(const Exchange& call) const {
  const auto log = logger();
  try {
    HttpRequest request;
    request.method = call.method;
    // The table name is encoded as one path segment, so it cannot add path levels.
    request.url = base_url_ + "/" + encode_path_segment(call.table);
    request.query = call.query;
    request.headers = headers_;
    request.timeout_seconds = kTimeoutSeconds;
    if (call.body) request.body = dump_json(*call.body);
    const HttpResult reply = http_->send(request);
    // Not completed means no HTTP status came back (connection or timeout failure); describe()
    // gives the transport's reason.
    if (!reply.completed()) {
      log->error("❌ Network error {}: {}", call.doing, reply.describe());
      return std::nullopt;
    }
    // Any status outside `accepted` fails, and the reply body is logged for diagnosis.
    if (std::find(call.accepted.begin(), call.accepted.end(), reply.status) == call.accepted.end()) {
      log->error("❌ Failed to {}: {} - {}", call.what, reply.status, reply.body);
      return std::nullopt;
    }
    // An engaged optional holding null, so callers that only test the optional treat the write as
    // successful.
    if (!call.read) return json(nullptr);
    json rows = reply.json_body();
    if (rows.is_discarded()) {
      // An unreadable body counts as a failed request, as the HTTP layer would report it.
      log->error("❌ Network error {}: the reply is not JSON", call.doing);
      return std::nullopt;
    }
    // Caught just below, so a reply that is an object rather than a list is logged as an
    // unexpected error.
    if (!rows.is_array()) throw std::runtime_error("expected a JSON list of rows, got " + std::string(rows.type_name()));
    return rows;
  } catch (const std::exception& e) {
    log->error("❌ Unexpected error {}: {}", call.doing, e.what());
    return std::nullopt;
  }
}

// Matches rows by their description text, as given by get_state_description, and sets the status
// and a fresh updated_at.
bool SupabaseStateService::update_state_status(const std::string& state_description, const std::string& status,
                                               const std::string& log_message) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - would update {} to {}", state_description, status);
    return false;
  }
  json body = {{"status", status}, {"updated_at", timestamp()}};
  // The log column is only sent when there is a message, so an empty message leaves the earlier
  // log in place.
  if (!log_message.empty()) body["log"] = log_message;
  // The quoted form is used only in failure log texts.
  const std::string quoted = "'" + state_description + "'";
  if (!exchange({"PATCH", "autopilot_state", {{"description", "eq." + state_description}}, body, {200, 204},
                 "update state " + quoted, "updating state " + quoted}))
    return false;
  logger()->info("✅ Updated state '{}' to '{}'", state_description, status);
  return true;
}

bool SupabaseStateService::mark_state_in_progress(const std::string& d, const std::string& log_message) {
  return update_state_status(d, "in progress", log_message);
}
bool SupabaseStateService::mark_state_completed(const std::string& d, const std::string& log_message) {
  return update_state_status(d, "completed", log_message);
}
bool SupabaseStateService::mark_state_not_started(const std::string& d, const std::string& log_message) {
  return update_state_status(d, "not started", log_message);
}

bool SupabaseStateService::reset_all_states() {
  if (!enabled_) {
    logger()->debug("Supabase disabled - would reset all states to 'not started'");
    return false;
  }
  // No filter: every row changes.
  const json body = {{"status", "not started"}, {"updated_at", timestamp()}, {"log", "Reset by autopilot engine"}};
  if (!exchange({"PATCH", "autopilot_state", {}, body, {200, 204}, "reset states", "resetting states"})) return false;
  logger()->info("✅ Reset all autopilot states to 'not started'");
  return true;
}

// Rows come back in ascending state_bit order.
std::optional<json> SupabaseStateService::get_all_states() {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch states");
    return std::nullopt;
  }
  auto rows = exchange({"GET", "autopilot_state", {{"select", "*"}, {"order", "state_bit.asc"}}, std::nullopt,
                        {200}, "get states", "getting states", true});
  if (rows) logger()->info("✅ Retrieved {} autopilot states", rows->size());
  return rows;
}

bool SupabaseStateService::update_node_event_status(const json& event_id, const std::string& status,
                                                    const std::string& log_message) {
  // Computed before the enabled check, so the disabled debug line can name the event too.
  const std::string id = id_text(event_id);
  if (!enabled_) {
    logger()->debug("Supabase disabled - would update event {} to {}", id, status);
    return false;
  }
  // The message goes to the log only; the row keeps just its status.
  if (!log_message.empty()) logger()->info("Node event {}: {}", id, log_message);
  // The body sets only status; unlike state rows, no timestamp is sent.
  if (!exchange({"PATCH", "node_event", {{"id", eq(event_id)}}, json{{"status", status}}, {200, 204},
                 "update node event " + id, "updating node event " + id}))
    return false;
  logger()->info("✅ Updated node event {} to '{}'", id, status);
  return true;
}

bool SupabaseStateService::mark_node_event_in_progress(const json& id, const std::string& log_message) {
  return update_node_event_status(id, "in progress", log_message);
}
bool SupabaseStateService::mark_node_event_completed(const json& id, const std::string& log_message) {
  return update_node_event_status(id, "completed", log_message);
}
bool SupabaseStateService::mark_node_event_failed(const json& id, const std::string& log_message) {
  return update_node_event_status(id, "failed", log_message);
}

std::optional<json> SupabaseStateService::get_node_events_by_person(const std::string& person_id) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch node events");
    return std::nullopt;
  }
  auto rows = exchange({"GET", "node_event",
                        {{"select", "*"}, {"person_id", eq(person_id)}, {"order", "created_at.desc"}},
                        std::nullopt, {200}, "get node events", "getting node events", true});
  if (rows) logger()->info("✅ Retrieved {} node events for person {}", rows->size(), person_id);
  return rows;
}

// Each entry is applied as its own PATCH, in order, and a failure does not undo the earlier ones.
// Example: with three entries, one lacking a status, the log reads "2/3" and the result is false.
// A non-array or empty list counts as zero entries and returns true.
bool SupabaseStateService::batch_update_node_events(const json& event_updates) {
  const std::size_t total = event_updates.is_array() ? event_updates.size() : 0;
  if (!enabled_) {
    logger()->debug("Supabase disabled - would batch update {} events", total);
    return false;
  }
  std::size_t successes = 0;
  for (std::size_t i = 0; i < total; ++i) {
    const json& entry = event_updates[i];
    // Non-object entries get null id and status, so they fail the check below and are logged.
    const json id = entry.is_object() ? entry.value("id", json()) : json();
    const json status = entry.is_object() ? entry.value("status", json()) : json();
    // An id of 0 or "" and an empty or non-text status are rejected as invalid data.
    if (is_set(id) && status.is_string() && is_set(status)) {
      // `entry` is known to be an object here, so `value` is safe; a non-text log_message is
      // treated as no message.
      const json message = entry.value("log_message", json());
      if (update_node_event_status(id, status.get<std::string>(),
                                   message.is_string() ? message.get<std::string>() : std::string()))
        ++successes;
    } else {
      logger()->warn("Invalid event update data: {}", python_repr(entry));
    }
  }
  logger()->info("✅ Batch updated {}/{} node events", successes, total);
  return successes == total;
}

bool SupabaseStateService::create_node_note(const json& event_id, const std::string& note_content,
                                            const json& task_id, const std::string& person_id) {
  const std::string id = id_text(event_id);
  if (!enabled_) {
    logger()->debug("Supabase disabled - would create note for event {}", id);
    return false;
  }
  // An empty person id falls back to the configured one.
  json body = {{"event_id", event_id},
               {"note", note_content},
               {"created_at", timestamp()},
               {"person_id", person_id.empty() ? AutopilotConfig::person_id() : person_id}};
  // A falsy task id (null, 0, "") leaves the column out of the body entirely.
  if (is_set(task_id)) body["task_id"] = task_id;
  if (!exchange({"POST", "node_note", {}, body, {200, 201}, "create node note for event " + id,
                 "creating node note for event " + id}))
    return false;
  logger()->info("✅ Created node note for event {}", id);
  return true;
}

std::optional<json> SupabaseStateService::get_node_notes_by_event(const json& event_id) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch node notes");
    return std::nullopt;
  }
  auto rows = exchange({"GET", "node_note",
                        {{"select", "*"}, {"event_id", eq(event_id)}, {"order", "created_at.desc"}},
                        std::nullopt, {200}, "get node notes", "getting node notes", true});
  if (rows) logger()->info("✅ Retrieved {} notes for event {}", rows->size(), id_text(event_id));
  return rows;
}

std::optional<json> SupabaseStateService::get_recent_notes_by_task(const json& task_id, int limit) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch task notes");
    return std::nullopt;
  }
  // Selects only the columns needed to show a note; `limit` caps how many of the newest notes come
  // back.
  auto rows = exchange({"GET", "node_note",
                        {{"select", "id,created_at,event_id,note"},
                         {"task_id", eq(task_id)},
                         {"order", "created_at.desc"},
                         {"limit", std::to_string(limit)}},
                        std::nullopt, {200}, "get task notes", "getting task notes", true});
  if (rows) logger()->info("✅ Retrieved {} recent notes for task {}", rows->size(), id_text(task_id));
  return rows;
}

std::optional<NodeHostInfo> SupabaseStateService::get_node_host_autopilot_info(const std::string& person_id) {
  if (!enabled_) {
    logger()->debug("Supabase disabled - cannot fetch node host autopilot info");
    return std::nullopt;
  }
  // Only the most recent row for the person is used.
  const auto rows = exchange({"GET", "node_host_autopilot",
                              {{"select", "node_instance_id,node_host_autopilot_id"},
                               {"person_id", eq(person_id)},
                               {"order", "created_at.desc"},
                               {"limit", "1"}},
                              std::nullopt, {200}, "get node host autopilot info",
                              "getting node host autopilot info", true});
  if (!rows) return std::nullopt;
  if (rows->empty()) {
    logger()->info("📭 No node host autopilot info found for person {}", person_id);
    return std::nullopt;
  }
  const json& row = rows->front();
  // A missing member or a null value gives "", and a number becomes its decimal text, so both
  // fields are always strings.
  const auto text = [&row](const char* column) {
    const json value = row.is_object() ? row.value(column, json()) : json();
    return value.is_null() ? std::string() : id_text(value);
  };
  NodeHostInfo info{text("node_instance_id"), text("node_host_autopilot_id")};
  logger()->info("✅ Retrieved node info for person {}: NODE_ID={}, NODE_HOST_AUTOPILOT_ID={}", person_id,
                 info.node_id, info.node_host_autopilot_id);
  return info;
}

// Does not go through exchange(): it sends its own request for one id from autopilot_state and
// logs under its own messages. Only status 200 counts as success.
bool SupabaseStateService::test_connection() {
  const auto log = logger();
  if (!enabled_) {
    log->warn("Supabase connection is disabled");
    return false;
  }
  try {
    HttpRequest request;
    request.url = base_url_ + "/autopilot_state";
    request.query = {{"select", "id"}, {"limit", "1"}};
    request.headers = headers_;
    request.timeout_seconds = kTimeoutSeconds;
    const HttpResult reply = http_->send(request);
    if (!reply.completed()) {
      log->error("❌ Supabase connection test error: {}", reply.describe());
      return false;
    }
    if (reply.status != 200) {
      log->error("❌ Supabase connection test failed: {}", reply.status);
      return false;
    }
    log->info("✅ Supabase connection test successful");
    return true;
  } catch (const std::exception& e) {
    log->error("❌ Supabase connection test error: {}", e.what());
    return false;
  }
}

}  // namespace vantrel
