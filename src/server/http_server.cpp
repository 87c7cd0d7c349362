/*
 * Configures the httplib server at construction and wraps its bind and listen steps so that
 * failures come back as errno text. Each accepted connection runs on its own detached thread,
 * counted by ThreadPerConnection. The library calls shutdown on that queue when the accept loop
 * ends, and the wait there keeps serve from returning while a connection thread still runs.
 */
#include "server/http_server.hpp"

#include <sys/socket.h>

#include <cerrno>
#include <cstring>
#include <thread>

namespace vantrel {
namespace {

constexpr int kListenBacklog = 1024;
constexpr std::size_t kKeepAliveRequests = 100000;

class ThreadPerConnection final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override {
    {
      std::lock_guard lock(mutex_);
      ++active_;
    }
    std::thread([this, fn = std::move(fn)] {
      fn();
      std::lock_guard lock(mutex_);
      // The count drops only after fn returns, and the notify happens under the lock, so shutdown
      // cannot see zero before the last fn has returned.
      if (--active_ == 0) idle_.notify_all();
    }).detach();
  }

  // The server is about to go away: wait for the threads that still use it.
  void shutdown() override {
    std::unique_lock lock(mutex_);
    idle_.wait(lock, [this] { return active_ == 0; });
  }

 private:
  std::mutex mutex_;
  std::condition_variable idle_;
  std::size_t active_ = 0;
};

std::string errno_text(int err) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err);
}

}  // namespace

LocalHttpServer::LocalHttpServer() {
  new_task_queue = [] { return new ThreadPerConnection(); };
  set_tcp_nodelay(true);
  set_keep_alive_max_count(kKeepAliveRequests);
  set_keep_alive_timeout(5);
  set_file_extension_and_mimetype_mapping("yaml", "text/yaml");
}

LocalHttpServer::~LocalHttpServer() = default;

bool LocalHttpServer::deepen_backlog(std::string& error) {
  // The library listens with a backlog of 5; listening again on the bound socket raises it.
  if (::listen(svr_sock_, kListenBacklog) != 0) {
    error = errno_text(errno);
    return false;
  }
  return true;
}

bool LocalHttpServer::bind(const std::string& host, int port, std::string& error) {
  // Cleared first so a stale errno from earlier calls is not reported; when the library fails
  // without setting one, the generic host:port message is used.
  errno = 0;
  if (!bind_to_port(host, port)) {
    error = errno ? errno_text(errno) : "could not bind " + host + ":" + std::to_string(port);
    return false;
  }
  port_ = port;
  return deepen_backlog(error);
}

int LocalHttpServer::bind_any(const std::string& host, std::string& error) {
  errno = 0;
  int port = bind_to_any_port(host);
  if (port < 0) {
    error = errno ? errno_text(errno) : "could not bind " + host;
    return -1;
  }
  port_ = port;
  return deepen_backlog(error) ? port : -1;
}

bool LocalHttpServer::serve() { return listen_after_bind(); }

}  // namespace vantrel
