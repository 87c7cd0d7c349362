#pragma once
// The autopilot's one process-wide settings record: cycle settings, Orsivo connection,
// the person and node it works for, and the user's and server's time zones. Everything is
// class-level; the values live behind one lock so the console thread may set the run-time
// identifiers while the engine's threads read them.
#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <date/tz.h>

#include "core/http_client.hpp"
#include "core/json.hpp"

namespace vantrel {

class SetupConfig;

// Every member, as loaded. The initial values are the ones in force with the built-in
// defaults of the settings store; a setting that does not fit its rule keeps its initial value.
struct AutopilotSettings {
  long long CYCLE_INTERVAL = 30;
  std::optional<long long> MAX_CYCLES;  // none: no limit
  bool AUTO_RESTART_ON_FAILURE = true;
  long long MAX_CONSECUTIVE_FAILURES = 3;
  double FAILURE_BACKOFF_MULTIPLIER = 2.0;
  bool ENABLE_PAUSE_BETWEEN_CYCLES = true;
  long long MEMORY_CLEANUP_INTERVAL = 10;
  long long HEALTH_CHECK_INTERVAL = 60;
  long long MAX_CYCLE_DURATION = 300;
  long long SHUTDOWN_TIMEOUT = 30;
  std::string LOG_LEVEL = "INFO";
  bool LOG_CYCLE_DETAILS = true;
  std::string ORSIVO_BASE_URL;
  std::string ORSIVO_TOKEN;
  std::string PERSON_ID;  // set at run time
  long long ORSIVO_TIMEOUT = 30;
  std::string NODE_ID;                 // set at run time
  std::string NODE_HOST_AUTOPILOT_ID;  // set at run time
  long long ORCHESTRATOR_CONTEXT_NOTES = 10;
  long long CLEANUP_DAYS = 0;
  std::string SUPABASE_URL;
  std::string SUPABASE_ANON_KEY;
  bool SUPABASE_ENABLED = false;
  std::string ENCRYPTION_KEY;
  std::string USER_TIMEZONE = "America/Chicago";
  std::string SERVER_TIMEZONE = "UTC";
};

// A zone of the time-zone database, or a fixed offset where there is none.
class AutopilotTimeZone {
 public:
  static AutopilotTimeZone database(const date::time_zone* zone) { return AutopilotTimeZone(zone, {}); }
  static AutopilotTimeZone fixed(std::chrono::minutes offset) { return AutopilotTimeZone(nullptr, offset); }

  const date::time_zone* database_zone() const { return zone_; }
  // The database name ("America/Chicago"); for a fixed offset "UTC" or "UTC-05:00".
  std::string name() const;
  std::chrono::seconds offset_at(std::chrono::sys_seconds instant) const;
  // The instant of a wall-clock time here. An ambiguous or skipped time takes the offset in
  // force before the transition.
  std::chrono::sys_seconds to_sys(date::local_seconds wall) const;
  date::local_seconds to_local(std::chrono::sys_seconds instant) const;

 private:
  AutopilotTimeZone(const date::time_zone* zone, std::chrono::minutes offset)
      : zone_(zone), offset_(offset) {}
  const date::time_zone* zone_;
  std::chrono::minutes offset_;
};

// The newest node host row of a person, as the state store reports it.
struct NodeHostInfo {
  std::string node_id;
  std::string node_host_autopilot_id;
};

// What load_node_ids needs of the state store; the store implements it.
class NodeHostDirectory {
 public:
  virtual ~NodeHostDirectory() = default;
  virtual bool is_enabled() const = 0;
  virtual std::optional<NodeHostInfo> get_node_host_autopilot_info(const std::string& person_id) = 0;
};
using NodeHostDirectoryFactory = std::function<std::unique_ptr<NodeHostDirectory>()>;

struct ConfigValidation {
  std::vector<std::string> errors;  // empty: the configuration is valid
  std::vector<std::string> warnings;
  json to_json() const;
};

class AutopilotConfig {
 public:
  AutopilotConfig() = delete;

  static const std::map<std::string, std::string>& ENGINE_STATES();

  // A copy of every member at one instant; loads from get_config() on first use.
  static AutopilotSettings settings();
  static std::string person_id();
  static std::string node_id();
  static std::string node_host_autopilot_id();

  // Reads every loaded member from `store` again (start-up and tests); the run-time identifiers
  // keep their values. Returns the values that did not fit their rule, one line each.
  static std::vector<std::string> load(const SetupConfig& store);
  // The problems of the last load.
  static std::vector<std::string> load_errors();

  // accept, Authorization (the bare token), Content-Type, in that order.
  static HttpFields get_orsivo_headers();
  static std::string get_orsivo_api_url(std::string_view endpoint);
  static std::string get_orsivo_create_events_url();
  static std::string get_orsivo_list_events_url();
  static bool is_orsivo_configured();

  // Unknown name: a warning on `out` and UTC. No database: UTC-5 in March to October, else UTC-6.
  static AutopilotTimeZone get_user_timezone(std::ostream& out = std::cout);
  // Unknown name or no database: UTC.
  static AutopilotTimeZone get_server_timezone();

  static void set_person_id(std::string_view person_id);
  static void set_node_ids(std::string_view node_id, std::string_view node_host_autopilot_id);
  // Over a fresh Supabase state store; defined with the store (services layer), so a program
  // that calls it links that layer.
  static void load_node_ids(const std::string& person_id = "", std::ostream& out = std::cout);
  // The same steps over any directory the factory makes.
  static void load_node_ids_with(const std::string& person_id, const NodeHostDirectoryFactory& make,
                                 std::ostream& out = std::cout);

  static json get_config_summary();
  // The checks in their fixed order; values that could not be loaded come first as errors.
  static ConfigValidation validate_config();
  // Writes `.env` in `directory` unless one is there.
  static void create_default_env_file(const std::filesystem::path& directory = std::filesystem::current_path(),
                                      std::ostream& out = std::cout);
  // Validation, then the summary when valid. Returns the process status: 0 valid, 1 not.
  static int print_config_report(std::ostream& out = std::cout);
};

// Lookups with an explicit database state, for the fall-backs that a machine rarely shows.
AutopilotTimeZone resolve_user_timezone(const std::string& name, bool database_available,
                                        unsigned local_month, std::ostream& out);
AutopilotTimeZone resolve_server_timezone(const std::string& name, bool database_available);

// The default .env text (34 lines, no final line break).
std::string default_env_file_text();

}  // namespace vantrel
