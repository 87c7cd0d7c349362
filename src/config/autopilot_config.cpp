/*
 * Keeps the autopilot settings in one process-wide record behind a mutex and hands out copies of
 * it. load reads every key through Loader, which converts each value by its rule and collects an
 * error line for any that does not fit, then swaps the new values in under the lock while carrying
 * over the three run-time identifiers. Readers and setters first call ensure_loaded, which loads
 * once from get_config() unless load already ran.
 */
#include "config/autopilot_config.hpp"

#include <charconv>
#include <climits>
#include <cmath>
#include <mutex>

#include "config/setup_config.hpp"
#include "core/log.hpp"

namespace vantrel {
namespace {

// loaded is set by load and checked by ensure_loaded; errors holds the lines of the last load
// only.
struct Record {
  std::mutex mutex;
  bool loaded = false;
  AutopilotSettings values;
  std::vector<std::string> errors;
};

Record& record() {
  static Record r;
  return r;
}

// Trims both ends; text of blanks only gives an empty view, and " 42 " becomes "42".
std::string_view strip(std::string_view s) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = s.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return s.substr(b, s.find_last_not_of(blanks) - b + 1);
}

// A leading "+" is allowed, as decimal readers take it; from_chars only knows "-".
bool drop_plus(std::string_view& text) {
  // Strips blanks, then one leading plus: "+5" becomes "5", while "++5", "+-5", "+" and blank text
  // are refused; "-5" is left for from_chars.
  text = strip(text);
  if (!text.empty() && text.front() == '+') {
    text.remove_prefix(1);
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) return false;
  }
  return !text.empty();
}

// The whole text must be consumed and fit a long long: "12abc" and "12.5" stop early and an
// overflowing value reports an error, all giving nullopt.
std::optional<long long> integer_from_text(std::string_view text) {
  if (!drop_plus(text)) return std::nullopt;
  long long value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<double> real_from_text(std::string_view text) {
  if (!drop_plus(text)) return std::nullopt;
  double value = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::string ascii_case(std::string text, bool upper) {
  for (char& c : text) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Reads one key through the store with this record's fallback and applies one rule; a value
// that does not fit leaves the member as it was and adds a one-line error naming key and value.
class Loader {
 public:
  explicit Loader(const SetupConfig& store) : store_(store) {}

  // Strings go through integer_from_text; JSON integers are taken as they are, unsigned ones only
  // up to LLONG_MAX; floats are truncated toward zero, so 2.9 gives 2 and -2.9 gives -2, and are
  // kept only inside ±9.2e18, just below the long long limit, so the cast is defined. Booleans,
  // NaN and anything else reach fail.
  void integer(const char* key, long long fallback, long long& member) {
    const json v = store_.get(key, fallback);
    if (v.is_string()) {
      if (auto n = integer_from_text(v.get_ref<const std::string&>())) return void(member = *n);
    } else if (v.is_number_integer()) {
      return void(member = v.get<long long>());
    } else if (v.is_number_unsigned() && v.get<unsigned long long>() <= LLONG_MAX) {
      return void(member = v.get<long long>());
    } else if (v.is_number_float()) {
      // A settings-file number keeps its integer part.
      const double d = std::trunc(v.get<double>());
      if (d >= -9.2e18 && d <= 9.2e18) return void(member = static_cast<long long>(d));
    }
    fail(key, v, "an integer");
  }

  // Any JSON number is accepted, integers converted to double; strings go through real_from_text,
  // and everything else, booleans included, is an error.
  void real(const char* key, double fallback, double& member) {
    const json v = store_.get(key, fallback);
    if (v.is_string()) {
      if (auto d = real_from_text(v.get_ref<const std::string&>())) return void(member = *d);
    } else if (v.is_number()) {
      return void(member = v.get<double>());
    }
    fail(key, v, "a number");
  }

  void flag(const char* key, const char* fallback, bool& member) {
    // Only a JSON string is taken; it is true when it reads true in any letter case, so "yes" or
    // "1" silently become false, and a non-string is an error that keeps the member.
    if (const auto t = text_of(key, fallback, "the text true or false")) member = ascii_case(*t, false) == "true";
  }

  void optional_count(const char* key, const char* fallback, std::optional<long long>& member) {
    const auto t = text_of(key, fallback, "empty text or a count");
    if (!t) return;
    // Anything but plain digits (a sign included) means no limit.
    if (t->empty() || t->find_first_not_of("0123456789") != std::string::npos) return void(member = std::nullopt);
    long long value = 0;
    const auto [end, ec] = std::from_chars(t->data(), t->data() + t->size(), value);
    // Only overflow can fail here, since the text is all digits; twenty nines, for instance, is
    // reported and the member kept.
    if (ec != std::errc()) return fail(key, *t, "a count that fits 64 bits");
    member = value;
  }

  void upper_text(const char* key, const char* fallback, std::string& member) {
    if (const auto t = text_of(key, fallback, "text")) member = ascii_case(*t, true);
  }

  void text(const char* key, const char* fallback, std::string& member) {
    if (const auto t = text_of(key, fallback, "text")) member = *t;
  }

  std::vector<std::string> errors;

 private:
  // Only JSON strings pass; a number stored under a text key is reported, not converted.
  std::optional<std::string> text_of(const char* key, const char* fallback, const char* expected) {
    const json v = store_.get(key, fallback);
    if (v.is_string()) return v.get<std::string>();
    fail(key, v, expected);
    return std::nullopt;
  }

  void fail(const char* key, const json& value, const char* expected) {
    // The JSON form keeps the line single and shows the value's type.
    errors.push_back(std::string("Invalid setting ") + key + "=" + dump_json(value) + ": expected " + expected);
  }

  const SetupConfig& store_;
};

// The first use loads from the process-wide store, as a class body would when first imported.
void ensure_loaded() {
  static std::once_flag once;
  // The flag is read under the lock and the lock dropped before load, which takes the same
  // non-recursive mutex and would otherwise deadlock; call_once makes concurrent first callers
  // wait for one load.
  std::call_once(once, [] {
    bool loaded = false;
    {
      std::lock_guard lock(record().mutex);
      loaded = record().loaded;
    }
    if (!loaded) AutopilotConfig::load(get_config());
  });
}

std::string trimmed(std::string_view text) { return std::string(strip(text)); }

}  // namespace

const std::map<std::string, std::string>& AutopilotConfig::ENGINE_STATES() {
  static const std::map<std::string, std::string> states = {
      {"STOPPED", "stopped"}, {"STARTING", "starting"}, {"RUNNING", "running"},
      {"PAUSED", "paused"},   {"STOPPING", "stopping"}, {"ERROR", "error"},
  };
  return states;
}

std::vector<std::string> AutopilotConfig::load(const SetupConfig& store) {
  Loader in(store);
  // v starts from the struct's initial values, so a key that fails its rule keeps that value
  // rather than the fallback passed here.
  AutopilotSettings v;
  in.integer("AUTOPILOT_CYCLE_INTERVAL", 100, v.CYCLE_INTERVAL);
  in.optional_count("AUTOPILOT_MAX_CYCLES", "20", v.MAX_CYCLES);
  in.flag("AUTOPILOT_AUTO_RESTART", "true", v.AUTO_RESTART_ON_FAILURE);
  in.integer("AUTOPILOT_MAX_FAILURES", 3, v.MAX_CONSECUTIVE_FAILURES);
  in.real("AUTOPILOT_BACKOFF_MULTIPLIER", 2.0, v.FAILURE_BACKOFF_MULTIPLIER);
  in.flag("AUTOPILOT_ENABLE_PAUSE", "true", v.ENABLE_PAUSE_BETWEEN_CYCLES);
  in.integer("AUTOPILOT_MEMORY_CLEANUP", 10, v.MEMORY_CLEANUP_INTERVAL);
  in.integer("AUTOPILOT_HEALTH_CHECK", 60, v.HEALTH_CHECK_INTERVAL);
  in.integer("AUTOPILOT_MAX_CYCLE_DURATION", 3600, v.MAX_CYCLE_DURATION);
  in.integer("AUTOPILOT_SHUTDOWN_TIMEOUT", 30, v.SHUTDOWN_TIMEOUT);
  in.upper_text("AUTOPILOT_LOG_LEVEL", "INFO", v.LOG_LEVEL);
  in.flag("AUTOPILOT_LOG_DETAILS", "true", v.LOG_CYCLE_DETAILS);
  // Set before reading so a non-string value leaves the default URL instead of empty text.
  v.ORSIVO_BASE_URL = kDefaultOrsivoBaseUrl;
  in.text("ORSIVO_BASE_URL", kDefaultOrsivoBaseUrl, v.ORSIVO_BASE_URL);
  in.text("ORSIVO_TOKEN", "", v.ORSIVO_TOKEN);
  in.integer("ORSIVO_TIMEOUT", 30, v.ORSIVO_TIMEOUT);
  in.integer("ORCHESTRATOR_CONTEXT_NOTES", 10, v.ORCHESTRATOR_CONTEXT_NOTES);
  in.integer("AUTOPILOT_CLEANUP_DAYS", 1, v.CLEANUP_DAYS);
  in.text("SUPABASE_URL", "", v.SUPABASE_URL);
  in.text("SUPABASE_ANON_KEY", "", v.SUPABASE_ANON_KEY);
  in.flag("AUTOPILOT_SUPABASE_ENABLED", "true", v.SUPABASE_ENABLED);
  in.text("ENCRYPTION_KEY", "", v.ENCRYPTION_KEY);
  in.text("AUTOPILOT_USER_TIMEZONE", "America/Chicago", v.USER_TIMEZONE);
  in.text("AUTOPILOT_SERVER_TIMEZONE", "UTC", v.SERVER_TIMEZONE);

  auto& r = record();
  std::lock_guard lock(r.mutex);
  // The run-time identifiers are copied from the current record under the same lock, so a reload
  // never clears a PERSON_ID or node ids set at run time.
  v.PERSON_ID = r.values.PERSON_ID;
  v.NODE_ID = r.values.NODE_ID;
  v.NODE_HOST_AUTOPILOT_ID = r.values.NODE_HOST_AUTOPILOT_ID;
  r.values = std::move(v);
  // Errors of the previous load are replaced, not appended.
  r.errors = in.errors;
  r.loaded = true;
  for (const auto& e : in.errors) get_logger("autopilot_config")->error("❌ {}", e);
  return in.errors;
}

std::vector<std::string> AutopilotConfig::load_errors() {
  auto& r = record();
  // ensure_loaded runs before taking the lock, because a first load locks the mutex itself.
  ensure_loaded();
  std::lock_guard lock(r.mutex);
  return r.errors;
}

AutopilotSettings AutopilotConfig::settings() {
  auto& r = record();
  ensure_loaded();
  std::lock_guard lock(r.mutex);
  return r.values;
}

std::string AutopilotConfig::person_id() { return settings().PERSON_ID; }
std::string AutopilotConfig::node_id() { return settings().NODE_ID; }
std::string AutopilotConfig::node_host_autopilot_id() { return settings().NODE_HOST_AUTOPILOT_ID; }

// The token is sent as stored, with no scheme prefix; an unset token gives an empty Authorization
// value.
HttpFields AutopilotConfig::get_orsivo_headers() {
  return {{"accept", "application/json"},
          {"Authorization", settings().ORSIVO_TOKEN},
          {"Content-Type", "application/json"}};
}

std::string AutopilotConfig::get_orsivo_api_url(std::string_view endpoint) {
  std::string base = settings().ORSIVO_BASE_URL;
  while (!base.empty() && base.back() == '/') base.pop_back();
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  return base + "/" + std::string(endpoint);
}

std::string AutopilotConfig::get_orsivo_create_events_url() {
  return get_orsivo_api_url("node-task-events/generate/task/events");
}

std::string AutopilotConfig::get_orsivo_list_events_url() { return get_orsivo_api_url("node-task-events/"); }

bool AutopilotConfig::is_orsivo_configured() {
  // One snapshot, so token and person id are judged at the same instant.
  const auto v = settings();
  return !v.ORSIVO_TOKEN.empty() && !v.PERSON_ID.empty();
}

void AutopilotConfig::set_person_id(std::string_view person_id) {
  auto& r = record();
  ensure_loaded();
  std::lock_guard lock(r.mutex);
  r.values.PERSON_ID = trimmed(person_id);
}

void AutopilotConfig::set_node_ids(std::string_view node_id, std::string_view node_host_autopilot_id) {
  auto& r = record();
  ensure_loaded();
  std::lock_guard lock(r.mutex);
  auto& v = r.values;
  v.NODE_ID = trimmed(node_id);
  v.NODE_HOST_AUTOPILOT_ID = trimmed(node_host_autopilot_id);
}

// An empty person_id falls back to the stored one. Each outcome is one line on out; on any
// failure, including an exception from the factory or the directory, the identifiers stay as they
// were.
void AutopilotConfig::load_node_ids_with(const std::string& person_id, const NodeHostDirectoryFactory& make,
                                         std::ostream& out) {
  const std::string person = person_id.empty() ? AutopilotConfig::person_id() : person_id;
  if (person.empty()) {
    out << "⚠️  Cannot load node IDs - PERSON_ID not set\n" << std::flush;
    return;
  }
  try {
    // An empty factory counts as an unavailable service.
    const auto directory = make ? make() : nullptr;
    if (!directory || !directory->is_enabled()) {
      out << "⚠️  Cannot load node IDs - Supabase service not available\n" << std::flush;
      return;
    }
    const auto info = directory->get_node_host_autopilot_info(person);
    if (!info) {
      out << "⚠️  No node IDs found in database for person " << person << "\n" << std::flush;
      return;
    }
    {
      // Stored as they come: the database's identifiers are not trimmed.
      auto& r = record();
      ensure_loaded();
      std::lock_guard lock(r.mutex);
      auto& v = r.values;
      v.NODE_ID = info->node_id;
      v.NODE_HOST_AUTOPILOT_ID = info->node_host_autopilot_id;
    }
    out << "✅ Loaded node IDs from database: NODE_ID=" << info->node_id
        << ", NODE_HOST_AUTOPILOT_ID=" << info->node_host_autopilot_id << "\n" << std::flush;
  } catch (const std::exception& e) {
    out << "❌ Error loading node IDs from database: " << e.what() << "\n" << std::flush;
  }
}

}  // namespace vantrel
