/*
 * Frames DevTools messages over two borrowed descriptors. write_message() adds the NUL terminator
 * and writes under write_mutex_, while one reader thread splits incoming bytes at NULs and passes
 * each message to dispatch(). send() registers its id in pending_ before writing, then waits on
 * replied_ until dispatch() fills that entry or the time-out passes; post() does not register, so
 * its reply is dropped. Messages without an id go to copies of the subscribed handlers. When
 * reading ends, fail_all() marks the pipe closed and completes every waiting command with an
 * error.
 */
#include "nodes/browser/cdp_pipe.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "core/log.hpp"
#include "core/process_spawn.hpp"

namespace vantrel::browser {

namespace {

// Reads exactly four hex digits from position at. Too few characters or a non-hex digit give -1,
// which is never a surrogate; "d83d" gives 0xD83D.
int hex_value(const std::string& text, size_t at) {
  if (at + 4 > text.size()) return -1;
  int value = 0;
  for (size_t i = at; i < at + 4; ++i) {
    const char c = text[i];
    value <<= 4;
    if (c >= '0' && c <= '9') value |= c - '0';
    else if (c >= 'a' && c <= 'f') value |= c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') value |= c - 'A' + 10;
    else return -1;
  }
  return value;
}

bool is_high(int unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool is_low(int unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }

// Rewrites \u escapes of unpaired surrogates as \uFFFD; everything else is kept byte for byte.
std::string repair_surrogates(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out += text[i];
      continue;
    }
    if (text[i + 1] != 'u') {
      out.append(text, i, 2);  // also keeps "\\u" (an escaped backslash) intact
      ++i;
      continue;
    }
    const int unit = hex_value(text, i + 2);
    const bool paired_high = is_high(unit) && i + 12 <= text.size() && text[i + 6] == '\\' &&
                             text[i + 7] == 'u' && is_low(hex_value(text, i + 8));
    if (is_high(unit) && paired_high) {
      out.append(text, i, 12);
      i += 11;
    } else if (is_high(unit) || is_low(unit)) {
      out += "\\uFFFD";
      i += 5;
    } else {
      out.append(text, i, 2);
      ++i;
    }
  }
  return out;
}

}  // namespace

// The strict parse runs first, so well-formed messages skip the rewrite. If the repaired text also
// fails, the discarded value is returned.
json parse_cdp_message(const std::string& text) {
  json value = json::parse(text, nullptr, false);
  if (!value.is_discarded()) return value;
  return json::parse(repair_surrogates(text), nullptr, false);
}

// Without the wake pipe, the reader polls only read_fd_, and close() then waits for the read side
// to end. The thread starts last, after the members it reads are set.
CdpPipe::CdpPipe(int write_fd, int read_fd) : write_fd_(write_fd), read_fd_(read_fd) {
  int wake[2];
  if (::pipe2(wake, O_CLOEXEC) == 0) {
    wake_read_ = wake[0];
    wake_write_ = wake[1];
  }
  reader_ = std::thread([this] { read_loop(); });
}

CdpPipe::~CdpPipe() { close(); }

int CdpPipe::next_id() {
  std::lock_guard lock(mutex_);
  // Ids are int32 on the browser's side.
  last_id_ = last_id_ >= 0x7ffffff0 ? 1 : last_id_ + 1;
  return last_id_;
}

bool CdpPipe::write_message(const std::string& text) {
  std::lock_guard lock(write_mutex_);
  if (write_fd_ < 0) return false;
  // Copies the text to append the NUL that ends each message. The loop resumes after partial
  // writes and retries on EINTR.
  std::string data = text;
  data.push_back('\0');
  std::string_view rest = data;
  while (!rest.empty()) {
    const ssize_t n = process_detail::write_without_sigpipe(write_fd_, rest);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    rest.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

CdpReply CdpPipe::send(const std::string& method, const json& params,
                       const std::string& session_id, double timeout_seconds) {
  const int id = next_id();
  json message = {{"id", id}, {"method", method}, {"params", params}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  {
    std::lock_guard lock(mutex_);
    if (!open_) return {nullptr, "browser connection closed"};
    // Creates the entry before writing, so a reply that arrives at once still finds it.
    pending_[id];
  }
  if (!write_message(message.dump())) {
    std::lock_guard lock(mutex_);
    pending_.erase(id);
    return {nullptr, "browser connection closed"};
  }
  std::unique_lock lock(mutex_);
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(timeout_seconds));
  replied_.wait_until(lock, deadline, [&] { return pending_[id].done; });
  // The entry is removed either way, so a reply that comes after a time-out finds none and
  // dispatch() drops it.
  auto node = pending_.extract(id);
  if (!node.mapped().done) return {nullptr, method + " timed out"};
  return std::move(node.mapped().reply);
}

bool CdpPipe::post(const std::string& method, const json& params, const std::string& session_id) {
  // Takes a fresh id that never enters pending_, so dispatch() ignores the reply.
  json message = {{"id", next_id()}, {"method", method}, {"params", params}};
  if (!session_id.empty()) message["sessionId"] = session_id;
  return write_message(message.dump());
}

int CdpPipe::subscribe(EventHandler handler) {
  std::lock_guard lock(handlers_mutex_);
  handlers_[++last_token_] = std::move(handler);
  return last_token_;
}

void CdpPipe::unsubscribe(int token) {
  std::lock_guard lock(handlers_mutex_);
  handlers_.erase(token);
}

bool CdpPipe::is_open() const {
  std::lock_guard lock(mutex_);
  return open_;
}

void CdpPipe::read_loop() {
  std::string buffer;
  size_t scanned = 0;  // bytes already searched for the NUL ending: replies can be huge
  char chunk[1 << 16];
  while (true) {
    pollfd fds[2] = {{read_fd_, POLLIN, 0}, {wake_read_, POLLIN, 0}};
    const int ready = ::poll(fds, wake_read_ >= 0 ? 2 : 1, -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    // A wake byte wins over pending data: after close() nothing more is read.
    if (wake_read_ >= 0 && fds[1].revents != 0) break;
    const ssize_t n = ::read(read_fd_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    buffer.append(chunk, static_cast<size_t>(n));
    size_t start = 0;
    size_t end;
    // Each NUL ends one message. A buffer "A\0B" dispatches A and keeps B, with scanned at its
    // end, so the next search skips bytes already checked.
    while ((end = buffer.find('\0', scanned)) != std::string::npos) {
      dispatch(buffer.substr(start, end - start));
      start = end + 1;
      scanned = start;
    }
    if (start > 0) {
      buffer.erase(0, start);
      scanned = buffer.size();
    } else {
      scanned = buffer.size();
    }
  }
  // Whatever ended the loop, waiting senders get an error and later sends fail at once.
  fail_all("browser connection closed");
}

void CdpPipe::dispatch(const std::string& text) {
  json message = parse_cdp_message(text);
  if (!message.is_object()) {
    get_logger("BrowserPipe")->warn("⚠️ [BrowserPipe] Unreadable message from the browser");
    return;
  }
  if (auto id = message.find("id"); id != message.end() && id->is_number_integer()) {
    std::lock_guard lock(mutex_);
    auto pending = pending_.find(id->get<int>());
    if (pending == pending_.end()) return;  // a post()ed command, or one that timed out
    if (auto error = message.find("error"); error != message.end()) {
      std::string text_error = error->value("message", std::string("protocol error"));
      if (error->contains("data") && (*error)["data"].is_string()) {
        text_error += ": " + (*error)["data"].get<std::string>();
      }
      // The error text is the protocol message plus the data member when it is a string.
      pending->second.reply = {nullptr, text_error};
    } else {
      pending->second.reply = {message.value("result", json::object()), ""};
    }
    pending->second.done = true;
    replied_.notify_all();
    return;
  }
  if (!message.contains("method")) return;  // e.g. the error for a malformed command
  CdpEvent event{message["method"].get<std::string>(), message.value("params", json::object()),
                 message.value("sessionId", std::string())};
  // The handlers are copied out so they run without handlers_mutex_, and a handler may subscribe
  // or unsubscribe without deadlock.
  std::vector<EventHandler> handlers;
  {
    std::lock_guard lock(handlers_mutex_);
    for (auto& [token, handler] : handlers_) handlers.push_back(handler);
  }
  for (auto& handler : handlers) handler(event);
}

void CdpPipe::fail_all(const std::string& why) {
  std::lock_guard lock(mutex_);
  open_ = false;
  // Entries that are already done keep their reply; only the unanswered ones get why.
  for (auto& [id, pending] : pending_) {
    if (!pending.done) {
      pending.reply = {nullptr, why};
      pending.done = true;
    }
  }
  replied_.notify_all();
}

// Order matters: the wake byte stops the reader, join waits for it, and only then are the
// descriptors dropped, so the reader never touches a dropped one. A second call finds the thread
// already joined.
void CdpPipe::close() {
  if (wake_write_ >= 0) {
    const char byte = 1;
    [[maybe_unused]] auto ignored = ::write(wake_write_, &byte, 1);
  }
  if (reader_.joinable()) reader_.join();
  fail_all("browser connection closed");
  {
    std::lock_guard lock(write_mutex_);
    write_fd_ = -1;  // borrowed: the browser process closes it
  }
  read_fd_ = -1;
  process_detail::close_fd(wake_read_);
  process_detail::close_fd(wake_write_);
}

}  // namespace vantrel::browser
