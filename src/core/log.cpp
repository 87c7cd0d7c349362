/*
 * Keeps one shared sink, style and level in a lazily created LogState and applies them to loggers
 * through apply. configure_logging updates that state, replaces spdlog's default logger with a
 * "root" logger on the shared sink, and reapplies the settings to every registered logger.
 * get_logger returns a registered logger, or creates and registers one with the current settings.
 * Both functions hold the state mutex, so a logger cannot be created halfway through a
 * reconfiguration.
 */
#include "core/log.hpp"

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/stdout_sinks.h>

#include <mutex>

namespace vantrel {
namespace {

// spdlog prints lower-case level names; our logs use the conventional upper-case words.
class LevelNameFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&,
              spdlog::memory_buf_t& dest) override {
    // Levels not listed, such as off, print as INFO.
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace:
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override {
    return std::make_unique<LevelNameFlag>();
  }
};

struct LogState {
  std::mutex mutex;
  LogStyle style = LogStyle::desktop;
  spdlog::level::level_enum level = spdlog::level::info;
  spdlog::sink_ptr sink = std::make_shared<spdlog::sinks::stderr_sink_mt>();
};

LogState& state() {
  static LogState s;
  return s;
}

std::unique_ptr<spdlog::formatter> make_formatter(LogStyle style) {
  auto formatter = std::make_unique<spdlog::pattern_formatter>();
  // Binds '*' to LevelNameFlag so that %* in the patterns prints the upper-case name. The flag
  // must be added before set_pattern compiles the pattern.
  formatter->add_flag<LevelNameFlag>('*');
  if (style == LogStyle::desktop) {
    formatter->set_pattern("%*:%n:%v");
  } else {
    formatter->set_pattern("%Y-%m-%d %H:%M:%S,%e - %n - %* - %v");
  }
  return formatter;
}

void apply(spdlog::logger& logger, const LogState& s) {
  logger.set_formatter(make_formatter(s.style));
  logger.set_level(s.level);
  // Trace is the lowest level, so every message is flushed as soon as it is written.
  logger.flush_on(spdlog::level::trace);
}

}  // namespace

void configure_logging(LogStyle style, spdlog::level::level_enum level) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  s.style = style;
  s.level = level;
  // The library's default logger writes to stdout without a name; ours go to stderr.
  auto fallback = std::make_shared<spdlog::logger>("root", s.sink);
  apply(*fallback, s);
  spdlog::set_default_logger(fallback);
  spdlog::apply_all([&](const std::shared_ptr<spdlog::logger>& l) { apply(*l, s); });
}

std::shared_ptr<spdlog::logger> get_logger(const std::string& component) {
  auto& s = state();
  std::lock_guard lock(s.mutex);
  // A name that is already registered, whether by this function or elsewhere, is returned as it
  // is, without reapplying the format or level.
  if (auto existing = spdlog::get(component)) return existing;
  auto logger = std::make_shared<spdlog::logger>(component, s.sink);
  apply(*logger, s);
  spdlog::register_logger(logger);
  return logger;
}

}  // namespace vantrel
