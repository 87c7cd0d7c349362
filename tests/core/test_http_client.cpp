/*
 * Tests CurlHttpClient against two servers on 127.0.0.1. The first is an httplib server in a
 * fixture, with routes for status codes, an echo, a slow answer held until teardown, a redirect
 * and a chunked stream. The second is OneShotServer, a raw socket that records one request head
 * and sends a fixed reply. The tests check how results are sorted into outcomes and that query,
 * headers and body arrive in order with nothing added. They also check that a header value with CR
 * LF is refused and that a streaming callback can stop a transfer.
 */
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "core/http_client.hpp"

namespace vantrel {
namespace {

// A listening socket on 127.0.0.1 with an ephemeral port; -1 on failure.
int listen_on_loopback(int& port) {
  // The zeroed address leaves port 0, so the kernel picks a free port, and getsockname reads back
  // which one.
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t length = sizeof address;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 || ::listen(fd, 8) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    ::close(fd);
    return -1;
  }
  port = ntohs(address.sin_port);
  return fd;
}

// Takes one connection, keeps the request head as received and answers with `reply`
// (nothing at all when empty), then closes.
class OneShotServer {
 public:
  // It listens in the constructor, so url() is valid at once. The thread accepts one connection,
  // reads until the blank line ending the head, sends the reply if there is one, and closes.
  explicit OneShotServer(std::string reply) {
    listen_fd_ = listen_on_loopback(port_);
    thread_ = std::thread([this, reply = std::move(reply)] {
      const int connection = ::accept(listen_fd_, nullptr, nullptr);
      char buffer[4096];
      // Reading also stops when the peer closes or recv fails. Bytes after the head that arrive in
      // the same recv stay in request_.
      while (request_.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::recv(connection, buffer, sizeof buffer, 0);
        if (n <= 0) break;
        request_.append(buffer, static_cast<size_t>(n));
      }
      // MSG_NOSIGNAL keeps a client that has already gone from raising SIGPIPE in the test
      // process.
      if (!reply.empty()) (void)::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(connection);
    });
  }
  // The join waits for accept to return, so every OneShotServer must receive one connection before
  // it is destroyed.
  ~OneShotServer() {
    if (thread_.joinable()) thread_.join();
    ::close(listen_fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/raw"; }
  // Valid once the exchange is over.
  const std::string& request() {
    if (thread_.joinable()) thread_.join();
    return request_;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::string request_;
  std::thread thread_;
};

class HttpClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The status is taken from the path, and the body "status N" is what the outcome test
    // compares.
    server_.Get(R"(/status/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_content("status " + std::string(req.matches[1]), "text/plain");
    });
    // The echo returns the method, the raw target with its query, one header, the Content-Type and
    // the body as JSON, so the client's encoding can be checked exactly.
    const auto echo = [](const httplib::Request& req, httplib::Response& res) {
      json reply = {{"method", req.method},
                    {"target", req.target},
                    {"x_one", req.get_header_value("X-One")},
                    {"content_type", req.get_header_value("Content-Type")},
                    {"body", req.body}};
      res.set_header("X-Reply-Header", "yes");
      res.set_content(reply.dump(), "application/json");
    };
    server_.Get("/echo", echo);
    server_.Post("/echo", echo);
    server_.Put("/echo", echo);
    server_.Delete("/echo", echo);
    // The handler blocks until TearDown sets released_, so only a client timeout can end the
    // request.
    server_.Get("/slow", [this](const httplib::Request&, httplib::Response& res) {
      std::unique_lock lock(mutex_);
      released_cv_.wait(lock, [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    server_.Get("/redirect", [](const httplib::Request&, httplib::Response& res) {
      res.set_redirect("/status/201");
    });
    server_.Get("/stream", [](const httplib::Request&, httplib::Response& res) {
      // Three 6-byte writes and then done, which gives "chunk;chunk;chunk;" in pieces.
      res.set_chunked_content_provider("text/plain", [](size_t offset, httplib::DataSink& sink) {
        for (int i = 0; i < 3; ++i) sink.write("chunk;", 6);
        sink.done();
        return true;
      });
    });
    // Binding before the listen thread starts makes the port known at once, and connections made
    // before listen_after_bind runs wait in the backlog.
    port_ = server_.bind_to_any_port("127.0.0.1");
    ASSERT_GT(port_, 0);
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }

  // The slow handler is released before stop. Otherwise the server thread could still be blocked
  // in it, and join would not return.
  void TearDown() override {
    {
      std::lock_guard lock(mutex_);
      released_ = true;
    }
    released_cv_.notify_all();
    server_.stop();
    thread_.join();
  }

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }

  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mutex_;
  std::condition_variable released_cv_;
  bool released_ = false;
};

TEST_F(HttpClientTest, OutcomesAreToldApart) {
  int closed_port = 0;
  ::close(listen_on_loopback(closed_port));  // nothing listens there any more

  // Closes without answering: the request may have reached the server.
  OneShotServer silent("");

  struct Case {
    std::string name;
    std::string url;
    double timeout;
    HttpOutcome outcome;
    long status;
    bool lost;
  };
  // Status is non-zero only for completed requests, and error is empty exactly then.
  // connection_lost is true only for the silent server, which read the request and then closed.
  // The redirect is followed, so its final status is 201.
  const Case cases[] = {
      {"200", url("/status/200"), 5, HttpOutcome::completed, 200, false},
      {"404", url("/status/404"), 5, HttpOutcome::completed, 404, false},
      {"500", url("/status/500"), 5, HttpOutcome::completed, 500, false},
      {"redirect followed", url("/redirect"), 5, HttpOutcome::completed, 201, false},
      {"slow answer", url("/slow"), 0.2, HttpOutcome::timed_out, 0, false},
      {"refused", "http://127.0.0.1:" + std::to_string(closed_port) + "/", 5,
       HttpOutcome::connection_failed, 0, false},
      {"empty reply", silent.url(), 5, HttpOutcome::connection_failed, 0, true},
      {"unsupported scheme", "ftp://127.0.0.1:" + std::to_string(closed_port) + "/", 5,
       HttpOutcome::failed, 0, false},
  };
  CurlHttpClient client;
  for (const auto& c : cases) {
    HttpRequest request;
    request.url = c.url;
    request.timeout_seconds = c.timeout;
    const auto started = std::chrono::steady_clock::now();
    const HttpResult result = client.send(request);
    EXPECT_EQ(result.outcome, c.outcome) << c.name << ": " << result.describe();
    EXPECT_EQ(result.status, c.status) << c.name;
    EXPECT_EQ(result.connection_lost, c.lost) << c.name;
    EXPECT_EQ(result.ok(), c.status == 200 || c.status == 201) << c.name;
    EXPECT_EQ(result.error.empty(), c.outcome == HttpOutcome::completed) << c.name;
    // Every case must end within 3 seconds, which shows the 0.2-second timeout is applied and
    // refused or failed requests do not linger.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(3)) << c.name;
    if (c.status != 0) {
      EXPECT_EQ(result.body, "status " + std::to_string(c.status)) << c.name;
    }
  }
}

TEST_F(HttpClientTest, QueryHeadersAndBodyArriveInOrder) {
  for (const std::string method : {"GET", "POST", "PUT", "DELETE"}) {
    HttpRequest request;
    request.method = method;
    request.url = url("/echo");
    // The order and the duplicate "b" must be kept. Reserved characters are percent-encoded, and
    // the space becomes %20, not '+'.
    request.query = {{"b", "2"}, {"a", "x y&z/?"}, {"b", "1"}};
    request.headers = {{"X-One", "first"}};
    if (method != "GET") request.set_json_body({{"k", "v"}, {"n", 1}});
    request.timeout_seconds = 5;

    const HttpResult result = CurlHttpClient().send(request);
    ASSERT_TRUE(result.ok()) << method << ": " << result.describe();
    // Response header lookup ignores case, so both spellings find the header.
    EXPECT_EQ(result.headers.at("x-reply-header"), "yes");
    EXPECT_EQ(result.headers.at("CONTENT-TYPE"), "application/json");
    const json reply = result.json_body();
    EXPECT_EQ(reply["method"], method);
    EXPECT_EQ(reply["target"], "/echo?b=2&a=x%20y%26z%2F%3F&b=1");
    EXPECT_EQ(reply["x_one"], "first");
    if (method == "GET") {
      EXPECT_EQ(reply["body"], "");
    } else {
      EXPECT_EQ(reply["content_type"], "application/json");
      // set_json_body writes ", " and ": " separators and sets the Content-Type to
      // application/json.
      EXPECT_EQ(reply["body"], R"({"k": "v", "n": 1})");
    }
  }
}

TEST(HttpClient, HeadersAreSentAsGivenAndNoneInvented) {
  OneShotServer server("HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n");
  HttpRequest request;
  request.method = "POST";
  request.url = server.url();
  // An empty value is sent as "X-Empty:" with no trailing space.
  request.headers = {{"X-First", "1"}, {"X-Empty", ""}, {"X-Last", "3"}};
  request.body = "raw";
  request.timeout_seconds = 5;
  ASSERT_TRUE(CurlHttpClient().send(request).ok());
  const std::string& head = server.request();
  EXPECT_NE(head.find("\r\nX-First: 1\r\nX-Empty:\r\nX-Last: 3\r\n"), std::string::npos) << head;
  // A raw body is not labelled as a form, and there is no 100-continue round trip.
  EXPECT_EQ(head.find("Content-Type"), std::string::npos) << head;
  EXPECT_EQ(head.find("Expect"), std::string::npos) << head;

  // A value containing CR LF could add a second header line, so send must return failed instead.
  request.headers = {{"X-One", "a\r\nX-Injected: 1"}};
  const HttpResult refused = CurlHttpClient().send(request);
  EXPECT_EQ(refused.outcome, HttpOutcome::failed);
}

TEST_F(HttpClientTest, StreamingDeliversChunksAndCanStop) {
  HttpRequest request;
  request.url = url("/stream");
  request.timeout_seconds = 5;
  std::string received;
  // send_streaming hands the body to the callback piece by piece and leaves result.body empty.
  const HttpResult result = CurlHttpClient().send_streaming(request, [&](std::string_view chunk) {
    received += chunk;
    return true;
  });
  EXPECT_TRUE(result.ok()) << result.describe();
  EXPECT_EQ(received, "chunk;chunk;chunk;");
  EXPECT_TRUE(result.body.empty());

  // Returning false stops the transfer with the cancelled outcome, while the 200 status already
  // read from the head is kept.
  const HttpResult stopped =
      CurlHttpClient().send_streaming(request, [](std::string_view) { return false; });
  EXPECT_EQ(stopped.outcome, HttpOutcome::cancelled);
  EXPECT_EQ(stopped.status, 200);
}

}  // namespace
}  // namespace vantrel
