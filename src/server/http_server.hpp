#pragma once
// cpp-httplib tuned for a desktop API whose requests may block for minutes: one thread per
// connection (a fixed pool would let a few slow calls stall everything), Nagle off, a deep
// listen backlog and long keep-alive.
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>

namespace vantrel {

class LocalHttpServer : public httplib::Server {
 public:
  LocalHttpServer();
  ~LocalHttpServer() override;

  // Binds and starts listening; on failure `error` tells why (e.g. the port is taken).
  bool bind(const std::string& host, int port, std::string& error);
  // Binds an ephemeral port (tests); returns it, or -1.
  int bind_any(const std::string& host, std::string& error);
  // Serves until stop(); returns when every connection thread has ended.
  bool serve();
  int port() const { return port_; }

 private:
  bool deepen_backlog(std::string& error);
  int port_ = -1;
};

}  // namespace vantrel
