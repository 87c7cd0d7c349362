#pragma once
// One named logger per component, all writing to standard error in the program's format.
#include <spdlog/spdlog.h>

#include <memory>
#include <string>

namespace vantrel {

enum class LogStyle {
  desktop,    // "INFO:component:message"
  autopilot,  // "2025-01-31 14:05:09,123 - component - INFO - message"
};

// Sets the format and threshold for every logger, present and future. Safe to call again.
void configure_logging(LogStyle style, spdlog::level::level_enum level = spdlog::level::info);

// The component's logger, created on first use with the current format and level.
std::shared_ptr<spdlog::logger> get_logger(const std::string& component);

}  // namespace vantrel
