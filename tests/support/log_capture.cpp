/*
 * Copies what the chosen loggers write into one in-memory stream. The constructor adds a shared
 * sink to each named logger and saves its level; the destructor removes the sink and restores the
 * level.
 */
#include "support/log_capture.hpp"

#include <algorithm>

#include "core/log.hpp"

namespace vantrel::test {

LogCapture::LogCapture(std::vector<std::string> components, bool debug, const std::string& pattern) {
  sink_ = std::make_shared<spdlog::sinks::ostream_sink_mt>(stream_);
  // The pattern is set on this sink only, so the loggers' other sinks keep their format.
  if (!pattern.empty()) sink_->set_pattern(pattern);
  for (const auto& name : components) {
    auto logger = get_logger(name);
    loggers_.emplace_back(logger, logger->level());
    logger->sinks().push_back(sink_);
    if (debug) logger->set_level(spdlog::level::debug);
  }
}

LogCapture::~LogCapture() {
  for (auto& [logger, level] : loggers_) {
    std::erase(logger->sinks(), sink_);
    logger->set_level(level);
  }
}

// Each logger is flushed first so that buffered messages reach stream_.
std::string LogCapture::text() {
  for (auto& entry : loggers_) entry.first->flush();
  return stream_.str();
}

std::string LogCapture::take() {
  std::string all = text();
  stream_.str("");
  return all;
}

// Counts newlines, so a final line without one is not counted.
long LogCapture::lines() {
  const std::string all = text();
  return std::count(all.begin(), all.end(), '\n');
}

}  // namespace vantrel::test
