/*
 * Builds one settings table from the built-in defaults, then overlays app_config.json when it
 * parses as a JSON object, and reads .env only when that file is missing or failed. get, set and
 * table take one mutex. apply_to_environment exports the truthy entries as text, and
 * save_config_file writes the whole table back as indented JSON.
 */
#include "config/setup_config.hpp"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "core/app_paths.hpp"
#include "core/atomic_file.hpp"
#include "core/environment.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// These keys are the only ones .env can set, since it updates existing entries and is read only
// when no JSON was merged.
constexpr std::pair<const char*, const char*> kDefaults[] = {
    {"OPENAI_API_KEY", ""},
    {"ANTHROPIC_API_KEY", ""},
    {"AWS_ACCESS_KEY_ID", ""},
    {"AWS_SECRET_ACCESS_KEY", ""},
    {"AWS_REGION", "us-east-1"},
    {"PERSON_ID", ""},
    {"ORSIVO_TOKEN", ""},
    {"ORSIVO_BASE_URL", kDefaultOrsivoBaseUrl},
    {"ORSIVO_TIMEOUT", "30"},
    {"SUPABASE_URL", ""},
    {"SUPABASE_ANON_KEY", ""},
    {"AUTOPILOT_SUPABASE_ENABLED", "false"},
    {"AUTOPILOT_CYCLE_INTERVAL", "30"},
    {"AUTOPILOT_MAX_CYCLES", ""},
    {"AUTOPILOT_AUTO_RESTART", "true"},
    {"AUTOPILOT_MAX_FAILURES", "3"},
    {"AUTOPILOT_BACKOFF_MULTIPLIER", "2.0"},
    {"AUTOPILOT_ENABLE_PAUSE", "true"},
    {"AUTOPILOT_MEMORY_CLEANUP", "10"},
    {"AUTOPILOT_HEALTH_CHECK", "60"},
    {"AUTOPILOT_MAX_CYCLE_DURATION", "300"},
    {"AUTOPILOT_SHUTDOWN_TIMEOUT", "30"},
    {"AUTOPILOT_LOG_LEVEL", "INFO"},
    {"AUTOPILOT_LOG_DETAILS", "true"},
    {"ORCHESTRATOR_CONTEXT_NOTES", "10"},
    {"AUTOPILOT_CLEANUP_DAYS", "0"},
    {"AUTOPILOT_USER_TIMEZONE", "America/Chicago"},
    {"AUTOPILOT_SERVER_TIMEZONE", "UTC"},
    {"USERNAME", "admin"},
    {"PASSWORD", ""},
    {"SECRET_KEY", ""},
};

std::string strip(std::string_view s, std::string_view chars = " \t\r\n\f\v") {
  auto b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  auto e = s.find_last_not_of(chars);
  return std::string(s.substr(b, e - b + 1));
}

// Error texts in the familiar "[Errno N] reason: 'path'" shape.
std::string os_error(int err, const fs::path& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path.string() + "'";
}

bool valid_utf8(std::string_view s, std::size_t& bad_at) {
  for (std::size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    // Classifies the lead byte as starting 1 to 4 bytes, or -1 for a stray continuation or invalid
    // lead. For example 0xC3 starts a 2-byte sequence, and a sequence cut off at the end of the
    // line fails.
    int extra = c < 0x80 ? 0 : (c >> 5) == 6 ? 1 : (c >> 4) == 14 ? 2 : (c >> 3) == 30 ? 3 : -1;
    bool ok = extra >= 0 && i + extra < s.size();
    for (int k = 1; ok && k <= extra; ++k) ok = (static_cast<unsigned char>(s[i + k]) >> 6) == 2;
    if (!ok) {
      bad_at = i;
      return false;
    }
    i += extra + 1;
  }
  return true;
}

// Opens a file for reading, reporting why not in the OS's words.
bool open_text(const fs::path& path, std::string& content, std::string& error) {
  std::error_code ec;
  // A directory is reported before any read is tried, in the same errno wording the OS uses.
  if (fs::is_directory(path, ec)) {
    error = os_error(EISDIR, path);
    return false;
  }
  // Cleared first so a stale errno is not reported; EIO stands in when the read fails without
  // setting one.
  errno = 0;
  if (!read_file(path, content)) {
    error = os_error(errno ? errno : EIO, path);
    return false;
  }
  return true;
}

}  // namespace

ConfigLocations ConfigLocations::standard() {
  if (is_packaged()) return {executable_dir() / "app_config.json", resource_dir() / ".env"};
  std::error_code ec;
  auto cwd = fs::current_path(ec);
  return {cwd / "app_config.json", cwd / ".env"};
}

SetupConfig::SetupConfig(ConfigLocations locations, std::ostream& out)
    : locations_(std::move(locations)), out_(out) {
  // Defaults load first so the file's entries override them.
  _load_default_config();
  _load_config_file();
}

void SetupConfig::_load_default_config() {
  for (const auto& [key, value] : kDefaults) table_[key] = value;
}

void SetupConfig::_load_config_file() {
  const fs::path config_path = _get_config_path();
  const fs::path env_path = _get_env_path();
  std::error_code ec;

  if (fs::exists(config_path, ec)) {
    std::string content, error;
    if (open_text(config_path, content, error)) {
      json parsed = parse_json_or_discarded(content);
      if (parsed.is_discarded()) {
        // The discarding parse gives no message, so the text is parsed again only to catch the
        // parser's description.
        try {
          (void)json::parse(content);
        } catch (const json::parse_error& e) {
          error = e.what();
        }
        if (error.empty()) error = "invalid JSON";
      } else if (!parsed.is_object()) {
        error = "the settings file must hold a JSON object";
      } else {
        // Merges every JSON key, including ones without a default, keeping the JSON types.
        for (auto it = parsed.begin(); it != parsed.end(); ++it) table_[it.key()] = it.value();
        out_ << "✅ Loaded configuration from: " << config_path.string() << "\n" << std::flush;
        return;
      }
    }
    // Falls through to .env, so a broken JSON file still lets .env apply.
    out_ << "❌ Error loading config file " << config_path.string() << ": " << error << "\n";
  }

  if (fs::exists(env_path, ec)) {
    std::string error = _load_env_file(env_path);
    if (error.empty()) {
      out_ << "✅ Loaded configuration from .env file: " << env_path.string() << "\n" << std::flush;
      return;
    }
    out_ << "❌ Error loading .env file " << env_path.string() << ": " << error << "\n";
  }

  // Also reached when the files exist but failed to load, after their errors are printed.
  out_ << "ℹ️  Using default configuration (no config file found)\n" << std::flush;
}

std::string SetupConfig::_load_env_file(const fs::path& path) {
  std::string content, error;
  if (!open_text(path, content, error)) return error;
  std::istringstream lines(content);
  std::string line;
  std::size_t offset = 0, bad_at = 0;
  while (std::getline(lines, line)) {
    // Lines before an undecodable one stay applied, as a line-by-line reader leaves them.
    if (!valid_utf8(line, bad_at)) {
      char hex[8];
      std::snprintf(hex, sizeof hex, "0x%02x", static_cast<unsigned char>(line[bad_at]));
      return std::string("'utf-8' codec can't decode byte ") + hex + " in position " +
             std::to_string(offset + bad_at);
    }
    // Adds one for the newline getline dropped, so positions count bytes from the file's start.
    // After "A=1" the next line starts at 4, and a bad byte at index 2 there is reported as
    // position 6.
    offset += line.size() + 1;
    std::string text = strip(line);
    if (text.empty() || text[0] == '#') continue;
    auto eq = text.find('=');
    if (eq == std::string::npos) continue;
    std::string key = strip(std::string_view(text).substr(0, eq));
    std::string value = strip(std::string_view(text).substr(eq + 1));
    // Strips all surrounding double quotes, then all single ones, with no escape handling: "'x'"
    // becomes x.
    value = strip(value, "\"");
    value = strip(value, "'");
    std::lock_guard lock(mutex_);
    // Keys absent from the table are ignored.
    if (table_.contains(key)) table_[key] = value;
  }
  return {};
}

json SetupConfig::get(const std::string& key, const json& fallback) const {
  std::lock_guard lock(mutex_);
  if (auto it = table_.find(key); it != table_.end()) return *it;
  // A falsy fallback is replaced by the empty text.
  if (is_truthy(fallback)) return fallback;
  return "";
}

std::string SetupConfig::get_text(const std::string& key, const std::string& fallback) const {
  return text_form(get(key, fallback));
}

void SetupConfig::set(const std::string& key, json value) {
  std::lock_guard lock(mutex_);
  table_[key] = std::move(value);
}

json SetupConfig::table() const {
  std::lock_guard lock(mutex_);
  return table_;
}

bool SetupConfig::is_truthy(const json& value) { return json_truthy(value); }

std::string SetupConfig::text_form(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  // Booleans and null take the spellings True, False and None; numbers pass through dump_json, so
  // 30 becomes "30".
  if (value.is_boolean()) return value.get<bool>() ? "True" : "False";
  if (value.is_null()) return "None";
  return dump_json(value);
}

void SetupConfig::apply_to_environment() const {
  // Works on a copy so the environment is written without holding the lock.
  json snapshot = table();
  for (auto it = snapshot.begin(); it != snapshot.end(); ++it) {
    // Falsy entries are skipped and leave any variable of that name untouched.
    if (is_truthy(it.value())) environment().set(it.key(), text_form(it.value()));
  }
}

void SetupConfig::save_config_file() {
  // The table is snapshotted under the lock, then the file is replaced whole through the
  // temporary-file rename.
  std::string error = write_file_atomically(_get_config_path(), dump_json(table(), 2));
  if (error.empty()) {
    out_ << "✅ Saved configuration to: " << _get_config_path().string() << "\n" << std::flush;
  } else {
    out_ << "❌ Error saving config file: " << error << "\n" << std::flush;
  }
}

SetupConfig& get_config() {
  // This is a function-local static, so concurrent first calls build it once, with the standard
  // locations and std::cout.
  static SetupConfig config;
  return config;
}

SetupConfig& init_config() {
  SetupConfig& config = get_config();
  config.apply_to_environment();
  return config;
}

}  // namespace vantrel
