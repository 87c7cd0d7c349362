/*
 * Reporting side of AutopilotConfig: a JSON summary of one settings snapshot, a validation that
 * puts the last load's errors first and then its own range errors and missing-value warnings, a
 * printed report built from both, and the default .env text with its writer. Each function reads
 * through settings(), so each sees a copy taken at its own call.
 */
#include "config/autopilot_config.hpp"

#include "config/setup_config.hpp"
#include "core/atomic_file.hpp"

namespace vantrel {

// Secrets appear only as set-or-not flags; the token, anon key and encryption key themselves are
// never copied into the summary.
json AutopilotConfig::get_config_summary() {
  const auto v = settings();
  json summary = json::object();
  summary["cycle_interval"] = v.CYCLE_INTERVAL;
  // No limit is written as JSON null.
  summary["max_cycles"] = v.MAX_CYCLES ? json(*v.MAX_CYCLES) : json(nullptr);
  summary["auto_restart"] = v.AUTO_RESTART_ON_FAILURE;
  summary["max_failures"] = v.MAX_CONSECUTIVE_FAILURES;
  summary["pause_enabled"] = v.ENABLE_PAUSE_BETWEEN_CYCLES;
  summary["log_level"] = v.LOG_LEVEL;
  summary["orsivo_configured"] = !v.ORSIVO_TOKEN.empty() && !v.PERSON_ID.empty();
  summary["orchestrator_configured"] = !v.NODE_ID.empty();
  summary["node_host_autopilot_configured"] = !v.NODE_HOST_AUTOPILOT_ID.empty();
  summary["orchestrator_context_notes"] = v.ORCHESTRATOR_CONTEXT_NOTES;
  summary["supabase_enabled"] = v.SUPABASE_ENABLED;
  summary["supabase_configured"] = !v.SUPABASE_URL.empty() && !v.SUPABASE_ANON_KEY.empty();
  summary["encryption_configured"] = !v.ENCRYPTION_KEY.empty();
  summary["user_timezone"] = v.USER_TIMEZONE;
  summary["server_timezone"] = v.SERVER_TIMEZONE;
  return summary;
}

json ConfigValidation::to_json() const { return json{{"errors", errors}, {"warnings", warnings}}; }

ConfigValidation AutopilotConfig::validate_config() {
  const auto v = settings();
  ConfigValidation result;
  result.errors = load_errors();
  auto& errors = result.errors;
  auto& warnings = result.warnings;
  const std::string load_later = " not loaded from database - call load_node_ids() after setting PERSON_ID";
  // Thresholds are inclusive: CYCLE_INTERVAL 1 and HEALTH_CHECK_INTERVAL 10 pass, 0 and 9 are
  // errors.
  if (v.CYCLE_INTERVAL < 1) errors.push_back("CYCLE_INTERVAL must be at least 1 second");
  // Only a digit string of zeros reaches this error in practice, since signed or non-digit text
  // was read as no limit.
  if (v.MAX_CYCLES && *v.MAX_CYCLES < 1) errors.push_back("MAX_CYCLES must be positive or None");
  if (v.MAX_CONSECUTIVE_FAILURES < 1) errors.push_back("MAX_CONSECUTIVE_FAILURES must be at least 1");
  if (v.HEALTH_CHECK_INTERVAL < 10) errors.push_back("HEALTH_CHECK_INTERVAL must be at least 10 seconds");
  if (v.ORSIVO_TOKEN.empty())
    warnings.push_back("ORSIVO_TOKEN not configured - Orsivo API integration will not work");
  if (v.PERSON_ID.empty()) warnings.push_back("PERSON_ID not set - will be prompted at autopilot startup");
  // Missing identifiers are only warnings, as they may be filled at run time.
  if (v.NODE_ID.empty()) warnings.push_back("NODE_ID" + load_later);
  if (v.NODE_HOST_AUTOPILOT_ID.empty()) warnings.push_back("NODE_HOST_AUTOPILOT_ID" + load_later);
  // Errors and warnings are checked in one sequence but kept in separate lists, so this error
  // still follows the earlier ones in errors.
  if (v.ORSIVO_TIMEOUT < 5) errors.push_back("ORSIVO_TIMEOUT must be at least 5 seconds");
  if (v.ENCRYPTION_KEY.empty())
    warnings.push_back("ENCRYPTION_KEY not configured - Conversation messages will not be encrypted");
  return result;
}

int AutopilotConfig::print_config_report(std::ostream& out) {
  // Validated once; the errors decide both the heading and the return value.
  const ConfigValidation validation = validate_config();
  if (!validation.errors.empty()) {
    out << "❌ Configuration errors:\n";
    for (const auto& e : validation.errors) out << "  - " << e << "\n";
  } else {
    out << "✅ Configuration is valid\n";
  }
  if (!validation.warnings.empty()) {
    out << "⚠️ Configuration warnings:\n";
    for (const auto& w : validation.warnings) out << "  - " << w << "\n";
  }
  // The summary is printed only when there are no errors, after any warnings.
  if (validation.errors.empty()) {
    out << "\nCurrent configuration:\n";
    const json summary = get_config_summary();
    for (auto it = summary.begin(); it != summary.end(); ++it)
      out << "  " << it.key() << ": " << SetupConfig::text_form(it.value()) << "\n";
  }
  out << std::flush;
  return validation.errors.empty() ? 0 : 1;
}

std::string default_env_file_text() {
  const std::string lines[] = {
      "# Autopilot Engine Configuration",
      "AUTOPILOT_CYCLE_INTERVAL=30",
      "AUTOPILOT_MAX_CYCLES=",
      "AUTOPILOT_AUTO_RESTART=true",
      "AUTOPILOT_MAX_FAILURES=3",
      "AUTOPILOT_BACKOFF_MULTIPLIER=2.0",
      "AUTOPILOT_ENABLE_PAUSE=true",
      "AUTOPILOT_MEMORY_CLEANUP=10",
      "AUTOPILOT_HEALTH_CHECK=60",
      "AUTOPILOT_MAX_CYCLE_DURATION=300",
      "AUTOPILOT_SHUTDOWN_TIMEOUT=30",
      "AUTOPILOT_LOG_LEVEL=INFO",
      "AUTOPILOT_LOG_DETAILS=true",
      "",
      "# Orsivo API Configuration",
      std::string("ORSIVO_BASE_URL=") + kDefaultOrsivoBaseUrl,
      "ORSIVO_TOKEN=your_orsivo_token_here",
      "ORSIVO_TIMEOUT=30",
      "ORCHESTRATOR_CONTEXT_NOTES=10",
      "AUTOPILOT_CLEANUP_DAYS=0",
      "",
      "# Supabase Configuration",
      "SUPABASE_URL=your_supabase_url_here",
      "SUPABASE_ANON_KEY=your_supabase_anon_key_here",
      "AUTOPILOT_SUPABASE_ENABLED=true",
      "",
      "# Encryption Configuration",
      "ENCRYPTION_KEY=your_encryption_key_here",
      "",
      "# Timezone Configuration",
      "# User's local timezone (Minnesota = America/Chicago for Central Time)",
      "AUTOPILOT_USER_TIMEZONE=America/Chicago",
      "# Server timezone (usually UTC for AWS EC2 instances)",
      "AUTOPILOT_SERVER_TIMEZONE=UTC",
  };
  std::string text;
  for (const auto& line : lines) {
    // A line break goes before every line but the first, found by address, so the text ends
    // without one.
    if (&line != &lines[0]) text += "\n";
    text += line;
  }
  return text;
}

void AutopilotConfig::create_default_env_file(const std::filesystem::path& directory, std::ostream& out) {
  const auto path = directory / ".env";
  std::error_code ec;
  // If the check itself fails, exists returns false and the write is attempted, so a failure
  // surfaces as a write error.
  if (std::filesystem::exists(path, ec)) {
    out << ".env file already exists\n" << std::flush;
    return;
  }
  // Through a temporary sibling, so an interrupted write never leaves half a file that the
  // settings store would then read.
  if (const std::string error = write_file_atomically(path, default_env_file_text()); !error.empty()) {
    out << "❌ Error creating .env file: " << error << "\n" << std::flush;
    return;
  }
  out << "Created default .env file with autopilot configuration\n" << std::flush;
}

}  // namespace vantrel
