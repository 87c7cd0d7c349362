// Load generator for the extended node route: starts vantrel-server against two loopback
// peers (an instant OpenAI-style model and a PostgREST-style note sink), registers a node,
// fires N extended calls from several keep-alive clients and waits until every accepted call
// has written both of its notes. Prints accepted calls per second, the time to the last note,
// peak resident memory and peak thread count of the server.
//
//   load_extended <vantrel-server> [requests=10000] [clients=8]
#include <httplib.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

// A port nobody listens on now: bind port 0, read it back, close.
int free_port() {
  // Binding loopback port 0 lets the kernel choose a port, and getsockname reads it back; the
  // result is -1 if either call fails.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
    port = ntohs(addr.sin_port);
  close(fd);
  return port;
}

int bind_any(httplib::Server& server) { return server.bind_to_any_port("127.0.0.1"); }

// Finds the line starting with "key:" and parses the number after the colon, skipping leading
// whitespace, so "VmRSS:   123456 kB" gives 123456 (kB). Returns -1 when no line matches or the
// file cannot be read.
long status_field(pid_t pid, const std::string& key) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key + ":", 0) == 0) return std::strtol(line.c_str() + key.size() + 1, nullptr, 10);
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <vantrel-server> [requests] [clients]\n", argv[0]);
    return 2;
  }
  const int requests = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int clients = argc > 3 ? std::atoi(argv[3]) : 8;

  // The model: every chat completion answers at once.
  httplib::Server model;
  // Every completion request gets the same fixed answer, whatever its body, so the model adds
  // almost no time to a call.
  model.Post(R"(/v1/chat/completions)", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(
        R"({"id":"c","object":"chat.completion","created":0,"model":"instant","choices":[{"index":0,)"
        R"("message":{"role":"assistant","content":"instant answer"},"finish_reason":"stop"}],)"
        R"("usage":{"prompt_tokens":1,"completion_tokens":1,"total_tokens":2}})",
        "application/json");
  });
  const int model_port = bind_any(model);
  std::thread model_thread([&] { model.listen_after_bind(); });

  // The note sink: counts node_note inserts, answers like PostgREST with return=minimal.
  std::atomic<long> notes{0}, progress_notes{0};
  httplib::Server rest;
  // Every insert counts toward the total, and a body containing "in progress" also counts as a
  // progress note; the 201 with no body matches PostgREST's return=minimal.
  rest.Post("/rest/v1/node_note", [&](const httplib::Request& req, httplib::Response& res) {
    if (req.body.find("in progress") != std::string::npos) ++progress_notes;
    ++notes;
    res.status = 201;
  });
  // Any request to a route not registered here gets 200 with an empty JSON array instead of 404,
  // so the server reads an empty result list rather than an error.
  rest.set_error_handler([](const httplib::Request&, httplib::Response& res) {
    if (res.status == 404) {
      res.status = 200;
      res.set_content("[]", "application/json");
    }
  });
  // Binding before the listener thread starts means the port is known before it is passed to the
  // child's environment.
  const int rest_port = bind_any(rest);
  std::thread rest_thread([&] { rest.listen_after_bind(); });

  const int port = free_port();
  const std::string server_path = std::filesystem::absolute(argv[1]).string();

  char tmpl[] = "/tmp/vantrel-load-XXXXXX";
  const std::string work = mkdtemp(tmpl);
  // In the child, the server runs in the temporary work directory, which is removed at the end; it
  // talks to both loopback peers through its environment and has its output silenced. _exit(127)
  // ends the child without running the parent's exit handlers if chdir or exec fails.
  pid_t pid = fork();
  if (pid == 0) {
    if (chdir(work.c_str()) != 0) _exit(127);
    setenv("OPENAI_BASE_URL", ("http://127.0.0.1:" + std::to_string(model_port) + "/v1").c_str(), 1);
    setenv("OPENAI_API_KEY", "bench-key", 1);
    setenv("SUPABASE_URL", ("http://127.0.0.1:" + std::to_string(rest_port)).c_str(), 1);
    setenv("SUPABASE_ANON_KEY", "bench-anon", 1);
    std::freopen("/dev/null", "w", stdout);
    std::freopen("/dev/null", "w", stderr);
    execl(server_path.c_str(), server_path.c_str(), "--port", std::to_string(port).c_str(), "--no-debug", nullptr);
    _exit(127);
  }

  httplib::Client admin("127.0.0.1", port);
  bool up = false;
  // Polls the status route up to 400 times, 25 ms apart, so the server gets about 10 s to come up.
  for (int i = 0; i < 400 && !up; ++i) {
    auto r = admin.Get("/api/status");
    up = r && r->status == 200;
    if (!up) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  bool registered = false;
  if (up) {
    // Registers node "bench", which every request below names as node_referenced_id.
    auto reg = admin.Post("/api/node/register", R"({"node_id":"bench","model_name":"instant"})", "application/json");
    registered = reg && reg->status == 200;
  }
  // The child is killed and reaped before returning, so no server outlives a failed start.
  if (!registered) {
    std::fprintf(stderr, "server did not start or register failed\n");
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    return 1;
  }

  std::atomic<bool> sampling{true};
  std::atomic<long> peak_rss{0}, peak_threads{0};
  // Samples the server every 5 ms and keeps the highest resident memory (kB) and thread count
  // seen. This thread is the only writer of both peaks.
  std::thread sampler([&] {
    while (sampling) {
      long rss = status_field(pid, "VmRSS"), threads = status_field(pid, "Threads");
      if (rss > peak_rss) peak_rss = rss;
      if (threads > peak_threads) peak_threads = threads;
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  });

  std::atomic<int> next{0}, accepted{0}, refused{0};
  const auto start = Clock::now();
  std::vector<std::thread> workers;
  for (int c = 0; c < clients; ++c) {
    workers.emplace_back([&] {
      httplib::Client client("127.0.0.1", port);
      client.set_keep_alive(true);
      client.set_tcp_nodelay(true);
      // next++ is an atomic fetch-and-add, so each index from 0 to requests - 1 goes to exactly
      // one worker. event_id = i + 1 makes the ids 1..requests, all distinct.
      for (int i; (i = next++) < requests;) {
        std::string body = R"({"node_referenced_id":"bench","prompt":"say hi","person_id":"p","task_id":7,"event_id":)" +
                           std::to_string(i + 1) + "}";
        // Only a 202 counts as accepted; any other status, or no response at all, counts as
        // refused.
        auto r = client.Post("/api/node/use_node/extended", body, "application/json");
        (r && r->status == 202 ? accepted : refused)++;
      }
    });
  }
  for (auto& t : workers) t.join();
  const double accept_seconds = std::chrono::duration<double>(Clock::now() - start).count();

  // Each accepted call must write two notes, so 1,000 accepted calls expect 2,000 inserts at the
  // sink.
  const long expected = 2L * accepted;
  // Waits for the notes until 600 s have passed since the first request, not since acceptance
  // ended.
  while (notes < expected && std::chrono::duration<double>(Clock::now() - start).count() < 600)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const double all_seconds = std::chrono::duration<double>(Clock::now() - start).count();
  sampling = false;
  sampler.join();

  std::printf("extended route: %d accepted, %d refused in %.2f s = %.0f accepted req/s (%d clients)\n",
              accepted.load(), refused.load(), accept_seconds, accepted / accept_seconds, clients);
  std::printf("notes written: %ld of %ld (%ld in-progress) after %.2f s\n", notes.load(), expected,
              progress_notes.load(), all_seconds);
  // VmRSS is in kB, so dividing by 1024 gives MB.
  std::printf("server peak resident memory %.1f MB, peak threads %ld\n", peak_rss / 1024.0, peak_threads.load());

  // SIGTERM lets the server shut down on its own, and waitpid reaps it before the peers it calls
  // are stopped.
  kill(pid, SIGTERM);
  waitpid(pid, nullptr, 0);
  model.stop();
  rest.stop();
  model_thread.join();
  rest_thread.join();
  std::filesystem::remove_all(work);
  // Succeeds only when every expected note arrived and no call was refused.
  return notes == expected && refused == 0 ? 0 : 1;
}
