// The browser platform's own cost per agent step, model time left out: collecting the page
// state, the screenshot and one click; and a browser's start up to its first loaded page.
// Headless unless a display is set.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <mutex>
#include <regex>
#include <thread>
#include <vector>

#include "core/environment.hpp"
#include "llm/chat_model.hpp"
#include "nodes/browser/agent.hpp"
#include "nodes/browser/browser_session.hpp"
#include "nodes/browser/controller.hpp"
#include "nodes/browser/page_state.hpp"

namespace {

using namespace vantrel;
using namespace vantrel::browser;

const char* const kPage = R"HTML(<!doctype html><html><head><title>Bench</title></head><body>
<form><input name="q" placeholder="Query"><select name="s"><option>A</option></select></form>
<button id="b" onclick="this.textContent = 'clicked ' + (++window.n || (window.n = 1))">Click me</button>
<ul>)HTML";

std::string page_html() {
  std::string html = kPage;
  for (int i = 0; i < 60; ++i) html += "<li><a href=\"#i" + std::to_string(i) + "\">Item " + std::to_string(i) + "</a></li>";
  return html + "</ul></body></html>";
}

class Site {
 public:
  Site() {
    server_.Get("/", [](const httplib::Request&, httplib::Response& res) {
      res.set_content(page_html(), "text/html");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Site() {
    server_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
};

BrowserOptions options() {
  BrowserOptions result;
  result.launch.headless = environment().get_or("DISPLAY", "").empty();
  result.launch.extra_args = {
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1"};
  return result;
}

void BM_LaunchToFirstPageLoaded(benchmark::State& state) {
  Site site;
  for (auto _ : state) {
    std::string error;
    auto browser = BrowserSession::launch(options(), error);
    if (!browser) {
      state.SkipWithError(error.c_str());
      return;
    }
    if (auto failed = browser->navigate(site.url())) {
      state.SkipWithError(failed->c_str());
      return;
    }
    state.PauseTiming();
    browser->close();
    state.ResumeTiming();
  }
}
BENCHMARK(BM_LaunchToFirstPageLoaded)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(5)->UseRealTime()->ReportAggregatesOnly(true);

// One step: state with screenshot, then a click on the button.
void BM_StepOverhead(benchmark::State& state) {
  static Site site;
  static std::unique_ptr<BrowserSession> browser;
  static Controller controller;
  static int button = -1;
  if (!browser) {
    std::string error;
    browser = BrowserSession::launch(options(), error);
    if (!browser || browser->navigate(site.url())) {
      state.SkipWithError(("cannot start: " + error).c_str());
      return;
    }
  }
  ActionContext context{browser.get()};
  for (auto _ : state) {
    auto page = collect_page_state(*browser, true);
    if (!page.state || !page.state->screenshot_png_base64) {
      state.SkipWithError(page.error.c_str());
      return;
    }
    for (const auto& element : page.state->elements) {
      if (element.attributes.count("id") && element.attributes.at("id") == "b") button = element.index;
    }
    ActionResult clicked = controller.act("click_element", {{"index", button}}, context);
    if (!clicked.ok()) {
      state.SkipWithError(clicked.error.c_str());
      return;
    }
  }
}
BENCHMARK(BM_StepOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->Repetitions(30)->UseRealTime()->ReportAggregatesOnly(true);

// A model that answers at once: it clicks "Item k" at step k (a new address each time, so the
// loop guard stays quiet) and finishes after `steps` steps. It notes when each call arrives.
class InstantModel : public llm::ChatModel {
 public:
  explicit InstantModel(int steps) : steps_(steps) {}
  std::string provider() const override { return "bench"; }
  std::string model_name() const override { return "instant"; }
  std::vector<std::chrono::steady_clock::time_point> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }

 protected:
  llm::ChatResult do_generate(const llm::ChatRequest& request) override {
    int step;
    {
      std::lock_guard lock(mutex_);
      calls_.push_back(std::chrono::steady_clock::now());
      step = static_cast<int>(calls_.size());
    }
    const std::string prompt = request.messages.back().text();
    std::string answer;
    if (step == 1) {
      answer = R"({"actions": [{"go_to_url": {"url": ")" + url_ + R"("}}]})";
    } else if (step > steps_) {
      answer = R"({"actions": [{"done": {"text": "ok"}}]})";
    } else {
      std::smatch match;
      const std::regex item("\\[(\\d+)\\]<a [^\\n]*> Item " + std::to_string(step) + "\\n");
      const std::string index = std::regex_search(prompt, match, item) ? match[1].str() : "0";
      answer = R"({"actions": [{"click_element": {"index": )" + index + "}}]}";
    }
    llm::ChatResult result;
    result.ok = true;
    result.message = llm::Message::ai(answer);
    return result;
  }

 public:
  std::string url_;

 private:
  int steps_;
  mutable std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> calls_;
};

// A whole agent step with the model's time left out: page state, screenshot, prompt, parsing,
// the click and its settling. Reported as the median time between two model calls.
void BM_AgentStepOverhead(benchmark::State& state) {
  Site site;
  for (auto _ : state) {
    auto model = std::make_shared<InstantModel>(30);
    model->url_ = site.url();
    browser::AgentConfig config;
    config.task = "click through the items";
    config.llm = model;
    config.profile.headless = options().launch.headless;
    config.browser = options();
    AgentRun run = Agent(config).run();
    if (!run.ok() || !run.history.is_done()) {
      state.SkipWithError(("agent run failed: " + run.error + run.history.stop_reason()).c_str());
      return;
    }
    auto calls = model->calls();
    std::vector<double> gaps;
    // From the third call: the first gap includes the first page load.
    for (size_t i = 2; i < calls.size(); ++i) {
      gaps.push_back(std::chrono::duration<double, std::milli>(calls[i] - calls[i - 1]).count());
    }
    std::sort(gaps.begin(), gaps.end());
    state.counters["median_step_ms"] = gaps[gaps.size() / 2];
    state.counters["max_step_ms"] = gaps.back();
    state.counters["steps"] = static_cast<double>(gaps.size());
  }
}
BENCHMARK(BM_AgentStepOverhead)->Unit(benchmark::kMillisecond)->Iterations(1)->UseRealTime();

}  // namespace
