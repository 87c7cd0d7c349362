// The browser platform's own cost per agent step, model time left out: collecting the page
// state, the screenshot and one click; and a browser's start up to its first loaded page.
// Headless unless a display is set.
#include <benchmark/benchmark.h>
#include <httplib.h>

#include <memory>
#include <thread>

#include "core/environment.hpp"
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

}  // namespace
