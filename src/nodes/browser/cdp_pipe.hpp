#pragma once
// The DevTools protocol over the browser's pipe: UTF-8 JSON messages, each ended by one NUL
// byte, both ways. Commands carry an int32 id and wait for the reply with that id; messages
// without an id are events, handed to the subscribers. Flatten-mode sessions (one per attached
// target) are a `sessionId` member on commands, replies and events.
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"

namespace vantrel::browser {

struct CdpReply {
  json result;        // the command's `result`; null on error
  std::string error;  // the protocol's error message, a time-out or a closed connection
  bool ok() const { return error.empty(); }
};

struct CdpEvent {
  std::string method;
  json params;
  std::string session_id;  // empty for the browser's own events
};

// Parses one message as Chromium writes it: it may carry lone UTF-16 surrogates in \u escapes,
// which a strict reader refuses; those become U+FFFD. Discarded json when not JSON at all.
json parse_cdp_message(const std::string& text);

class CdpPipe {
 public:
  using EventHandler = std::function<void(const CdpEvent&)>;

  // Borrows both descriptors (they must outlive close()) and starts reading. `write_fd` is the
  // browser's fd 3, `read_fd` its fd 4.
  CdpPipe(int write_fd, int read_fd);
  ~CdpPipe();  // close()
  CdpPipe(const CdpPipe&) = delete;
  CdpPipe& operator=(const CdpPipe&) = delete;

  // Sends a command and waits for its reply at most `timeout_seconds`.
  CdpReply send(const std::string& method, const json& params = json::object(),
                const std::string& session_id = {}, double timeout_seconds = 30);
  // Sends a command without waiting; its reply is dropped. Safe inside an event handler.
  bool post(const std::string& method, const json& params = json::object(),
            const std::string& session_id = {});

  // Handlers run on the reading thread in arrival order. They must not wait for a reply (use
  // post()): the reply could only be read by the thread they are blocking. Returns a token
  // for unsubscribe().
  int subscribe(EventHandler handler);
  void unsubscribe(int token);

  bool is_open() const;
  // Stops reading and fails every waiting command. Idempotent.
  void close();

 private:
  struct Pending {
    bool done = false;
    CdpReply reply;
  };

  int next_id();
  bool write_message(const std::string& text);
  void read_loop();
  void dispatch(const std::string& text);
  void fail_all(const std::string& why);

  int write_fd_ = -1;
  int read_fd_ = -1;
  int wake_read_ = -1;  // wakes the reader at close()
  int wake_write_ = -1;
  std::mutex write_mutex_;
  mutable std::mutex mutex_;
  std::condition_variable replied_;
  std::map<int, Pending> pending_;
  bool open_ = true;
  int last_id_ = 0;
  std::mutex handlers_mutex_;
  std::map<int, EventHandler> handlers_;
  int last_token_ = 0;
  std::thread reader_;
};

}  // namespace vantrel::browser
