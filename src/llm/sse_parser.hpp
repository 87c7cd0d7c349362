#pragma once
// Incremental reader of a server-sent-events stream: feed it the body as it arrives and it
// reports each complete event (its `event:` name, possibly empty, and its joined `data:`).
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::llm {

class SseParser {
 public:
  using EventHandler = std::function<void(const std::string& event, const std::string& data)>;
  explicit SseParser(EventHandler on_event) : on_event_(std::move(on_event)) {}

  void feed(std::string_view chunk);
  // Dispatches an event left without its closing blank line.
  void finish();

 private:
  void line(std::string_view text);
  void dispatch();

  EventHandler on_event_;
  std::string pending_;
  std::string event_;
  std::string data_;
  bool has_data_ = false;
};

}  // namespace vantrel::llm
