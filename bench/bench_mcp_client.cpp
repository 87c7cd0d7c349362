// What the MCP client adds to one server session beyond the server itself. Each iteration runs
// the same exchange twice against a minimal Node server that answers at once: once by hand
// (the same lines written and read with no protocol handling, the process ended the same way)
// and once through McpStdioSession (connect, list_tools, call_tool, close). The difference of
// the two is the client's overhead; Node's start-up, which dominates both, cancels out.
// A second benchmark runs 50 sessions in a row and reports leftover processes and descriptors.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "core/process.hpp"
#include "nodes/mcp/mcp_stdio_session.hpp"

namespace {

namespace fs = std::filesystem;
using namespace vantrel;
using namespace vantrel::mcp;
using Clock = std::chrono::steady_clock;

constexpr const char* kInstantServer = R"JS(
const send = (m) => process.stdout.write(JSON.stringify(m) + '\n');
require('readline').createInterface({ input: process.stdin })
  .on('line', (line) => {
    const m = JSON.parse(line);
    if (m.id === undefined) return;
    if (m.method === 'initialize') send({ jsonrpc: '2.0', id: m.id, result: {
      protocolVersion: m.params.protocolVersion, capabilities: { tools: {} },
      serverInfo: { name: 'instant', version: '1' } } });
    else if (m.method === 'tools/list') send({ jsonrpc: '2.0', id: m.id, result: { tools: [
      { name: 'echo', description: 'Echoes', inputSchema: { type: 'object' } }] } });
    else send({ jsonrpc: '2.0', id: m.id, result: { content: [{ type: 'text', text: 'ok' }] } });
  })
  .on('close', () => process.exit(0));
)JS";

const fs::path& server_script() {
  static const fs::path path = [] {
    fs::path p = fs::temp_directory_path() / ("vantrel-bench-mcp-" + std::to_string(::getpid()) + ".cjs");
    std::ofstream(p) << kInstantServer;
    return p;
  }();
  return path;
}

McpServerParams params() { return {"node", {server_script().string()}, {}, "instant"}; }

// The least any client can do: the same messages, each request waiting for its answer.
double raw_exchange_ms() {
  const auto started = Clock::now();
  ChildProcess child(ProcessCommand{{"node", server_script().string()}});
  const char* steps[] = {
      R"({"jsonrpc":"2.0","id":0,"method":"initialize","params":{"protocolVersion":"2025-06-18","capabilities":{},"clientInfo":{"name":"b","version":"1"}}})"
      "\n",
      R"({"jsonrpc":"2.0","method":"notifications/initialized"})"
      "\n"
      R"({"jsonrpc":"2.0","id":1,"method":"tools/list","params":{}})"
      "\n",
      R"({"jsonrpc":"2.0","id":2,"method":"tools/call","params":{"name":"echo","arguments":{}}})"
      "\n"};
  for (const char* step : steps) {
    child.write_stdin(step);
    child.read_stdout_line(10.0);
  }
  child.terminate(2.0);
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double client_session_ms() {
  const auto started = Clock::now();
  auto session = McpStdioSession::connect(params(), 10.0);
  if (!session || !session.value()->list_tools(10.0) ||
      !session.value()->call_tool("echo", json::object(), 10.0)) {
    return -1;
  }
  session.value()->close();
  return std::chrono::duration<double, std::milli>(Clock::now() - started).count();
}

double median(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return values.empty() ? 0 : values[values.size() / 2];
}

void BM_McpClientOverhead(benchmark::State& state) {
  std::vector<double> raw, client, overhead;
  for (auto _ : state) {
    const double r = raw_exchange_ms();
    const double c = client_session_ms();
    if (c < 0) {
      state.SkipWithError("session against the instant server failed");
      return;
    }
    raw.push_back(r);
    client.push_back(c);
    overhead.push_back(c - r);
    state.SetIterationTime(c / 1000.0);
  }
  state.counters["raw_ms_median"] = median(raw);
  state.counters["client_ms_median"] = median(client);
  state.counters["overhead_ms_median"] = median(overhead);
}
BENCHMARK(BM_McpClientOverhead)->UseManualTime()->Iterations(30)->Unit(benchmark::kMillisecond);

size_t count_children() {
  size_t count = 0;
  const std::string self = std::to_string(::getpid());
  for (const auto& entry : fs::directory_iterator("/proc")) {
    const std::string name = entry.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    const auto close_paren = text.rfind(')');
    if (close_paren == std::string::npos) continue;
    std::istringstream rest(text.substr(close_paren + 2));
    std::string state, parent;
    rest >> state >> parent;
    count += parent == self;
  }
  return count;
}

size_t count_descriptors() {
  return static_cast<size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

void BM_McpFiftySessions(benchmark::State& state) {
  client_session_ms();  // lazily opened descriptors (logger, locale) before the count
  const size_t descriptors = count_descriptors();
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      if (client_session_ms() < 0) {
        state.SkipWithError("session failed");
        return;
      }
    }
  }
  state.counters["leftover_processes"] = static_cast<double>(count_children());
  state.counters["descriptor_growth"] =
      static_cast<double>(count_descriptors()) - static_cast<double>(descriptors);
}
BENCHMARK(BM_McpFiftySessions)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
