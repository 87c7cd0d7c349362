/*
 * Splits a server-sent-events body into events. feed buffers the bytes and hands each complete
 * line to line, which collects the event and data fields until a blank line makes dispatch call
 * the handler. finish flushes a last partial line and any open event when the stream ends.
 */
#include "llm/sse_parser.hpp"

namespace vantrel::llm {

void SseParser::feed(std::string_view chunk) {
  pending_.append(chunk);
  size_t start = 0;
  // A partial line stays in pending_ until the next chunk. A trailing '\r' is dropped, so CRLF
  // streams read the same as LF streams.
  for (size_t nl = pending_.find('\n', start); nl != std::string::npos;
       nl = pending_.find('\n', start)) {
    std::string_view text(pending_.data() + start, nl - start);
    if (!text.empty() && text.back() == '\r') text.remove_suffix(1);
    line(text);
    start = nl + 1;
  }
  pending_.erase(0, start);
}

void SseParser::finish() {
  if (!pending_.empty()) {
    line(pending_);
    pending_.clear();
  }
  dispatch();
}

void SseParser::line(std::string_view text) {
  if (text.empty()) {
    dispatch();
    return;
  }
  if (text.front() == ':') return;  // comment / keep-alive
  const size_t colon = text.find(':');
  std::string_view field = text.substr(0, colon);
  // A line without a colon is all field name with an empty value; one space after the colon is
  // removed.
  std::string_view value = colon == std::string_view::npos ? std::string_view() : text.substr(colon + 1);
  if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
  if (field == "event") {
    event_.assign(value);
  } else if (field == "data") {
    // Data lines join with newlines: "data: a" then "data: b" give "a\nb".
    if (has_data_) data_ += '\n';
    data_.append(value);
    has_data_ = true;
  }
}

void SseParser::dispatch() {
  // Only an event with at least one data line, even an empty one, reaches the handler; a lone
  // event line is dropped.
  if (has_data_) on_event_(event_, data_);
  event_.clear();
  data_.clear();
  has_data_ = false;
}

}  // namespace vantrel::llm
