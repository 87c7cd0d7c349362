#pragma once
// What named components log during one test, collected into one stream in the order written.
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <memory>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::test {

class LogCapture {
 public:
  // `pattern` formats each captured line ("%l:%v" gives "level:message"); empty keeps the
  // library's default line. `debug` lowers the loggers to debug for the capture's lifetime.
  explicit LogCapture(std::vector<std::string> components, bool debug = false,
                      const std::string& pattern = "%l:%v");
  explicit LogCapture(const std::string& component, bool debug = false, const std::string& pattern = "%l:%v")
      : LogCapture(std::vector<std::string>{component}, debug, pattern) {}
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  std::string text();
  // The text so far, which is then forgotten.
  std::string take();
  long lines();

 private:
  std::vector<std::pair<std::shared_ptr<spdlog::logger>, spdlog::level::level_enum>> loggers_;
  std::ostringstream stream_;
  spdlog::sink_ptr sink_;
};

}  // namespace vantrel::test
