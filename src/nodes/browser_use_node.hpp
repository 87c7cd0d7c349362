#pragma once
// The browser node: carries out a task in a visible Chromium through the browser agent. It
// picks the agent's model from the credentials the Orsivo service keeps for this node (then
// from the settings), and gives the agent one action of its own, get_plugin_secure_credentials,
// with which it fetches the person's plug-in credentials while it works.
//
// The controller (with that action) and the credential client are shared by every task and
// made once, at the first use of the node (printing its progress lines then). A node object
// serves one task; tasks may run at the same time on several threads, each blocking its own.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "clients/orsivo_service.hpp"
#include "config/setup_config.hpp"
#include "llm/tool.hpp"
#include "nodes/browser/agent.hpp"
#include "nodes/browser/controller.hpp"
#include "nodes/node_runners.hpp"

namespace vantrel {

inline constexpr const char* kBrowserNodeId = "257a11a0-49d2-41fd-9543-12516e4af42a";

// Process settings of the browser platform. It keeps no telemetry and no analytics at all; the
// two switches say so explicitly. The browser folder and download switch are set for the
// packaged client, which uses the installed Google Chrome and never downloads a browser.
inline constexpr const char* kBrowserTelemetryOffVariable = "VANTREL_BROWSER_TELEMETRY_OFF";
inline constexpr const char* kBrowserAnalyticsOffVariable = "VANTREL_BROWSER_ANALYTICS_OFF";
inline constexpr const char* kBrowsersFolderVariable = "VANTREL_BROWSERS_PATH";
inline constexpr const char* kSkipBrowserDownloadVariable = "VANTREL_SKIP_BROWSER_DOWNLOAD";

// What every browser task shares, made once per process.
struct BrowserNodeShared {
  SetupConfig* config = nullptr;
  std::shared_ptr<browser::Controller> controller;
  std::shared_ptr<OrsivoService> orsivo_service;
};
const BrowserNodeShared& browser_node_shared();

// The credentials action's description, as the model reads it.
extern const char* const kPluginCredentialsDescription;
// The action `get_plugin_secure_credentials(node_plugin_name)` over `orsivo`. The person comes
// from PERSON_ID when set, else from the task (ActionContext::task_data["person_id"]).
browser::ActionDefinition make_plugin_credentials_action(std::shared_ptr<OrsivoService> orsivo);

struct BrowserUseNodeOptions {
  // Flags added to the browser's command line (tests add a host-resolver rule).
  std::vector<std::string> extra_browser_args;
};

class BrowserUseNode {
 public:
  explicit BrowserUseNode(std::optional<std::string> person_id = std::nullopt,
                          BrowserUseNodeOptions options = {});

  // The agent's run history (its JSON record, read as its text form), or the text
  // "Browser task failed: {error}". Blocks the calling thread; never throws.
  NodeResult run_browser_task(const std::string& task);
  // The task's body: credentials, model, browser, agent run. Throws on failure (logged first).
  browser::AgentHistory use_browser(const std::string& task);

  std::optional<std::string> person_id;
  std::shared_ptr<browser::Controller> controller;
  std::shared_ptr<OrsivoService> orsivo_service;

 private:
  // The person bound to the running task.
  std::string task_person() const;

  BrowserUseNodeOptions options_;
  std::optional<std::string> task_person_;
};

// The primary node's tool `browser_use(task)`: a fresh node without a person per call.
llm::Tool make_browser_use_tool();

}  // namespace vantrel
