/*
 * Runs browser tasks for the node. A set of objects is built once per process and shared by every
 * task: the settings, a controller that carries the plug-in credentials action, and the credential
 * client, along with process environment switches for the browser platform. Each task goes from
 * run_browser_task, which fixes the task's person and turns any exception into an error result, to
 * use_browser. use_browser picks a chat model from the node's stored credentials or the settings,
 * configures the agent and runs it. While the agent works, the credentials action looks up the
 * person through PERSON_ID or the task data that use_browser puts in the agent configuration.
 */
#include "nodes/browser_use_node.hpp"

#include <sys/utsname.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <iostream>
#include <stdexcept>

#include "core/app_paths.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "llm/model_config.hpp"

namespace vantrel {

namespace {

auto logger() { return get_logger("browser_use_node"); }

// Set as the browser path only in packaged runs on a system that reports itself as darwin.
constexpr const char* kMacChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";
constexpr const char* kBrowseDescription =
    "Use this tool when you need to browse the web to find information, search for content, or "
    "access websites to answer the user's query.";
// One text serves as both the logged error and the thrown exception's message.
constexpr const char* kNoCredentials = "No valid AI credentials found in node or config";

// Returns the kernel's system name in lower case, so a reported "Darwin" compares equal to
// "darwin". Returns an empty text when uname fails, which then matches no system check.
std::string system_name() {
  utsname info{};
  if (::uname(&info) != 0) return "";
  std::string name = info.sysname;
  std::transform(name.begin(), name.end(), name.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return name;
}

// The environment variables are set before the controller and the service are built, so anything
// those constructors read from the environment already sees these values.
BrowserNodeShared load_shared() {
  std::cout << "🔧 [BrowserUseNode] Loading configuration..." << std::endl;
  BrowserNodeShared shared;
  shared.config = &get_config();
  std::cout << "✅ [BrowserUseNode] Configuration loaded" << std::endl;
  if (is_packaged()) {
    std::cout << "🔧 [BrowserUseNode] Configuring installed browsers..." << std::endl;
    const std::string home = environment().get_or("HOME", "");
    environment().set(kBrowsersFolderVariable, home + "/Library/Caches/vantrel-browsers");
    environment().set(kSkipBrowserDownloadVariable, "1");
    // Only where that Chrome can exist: elsewhere the path would hide every installed browser.
    if (system_name() == "darwin") environment().set(browser::kBrowserPathVariable, kMacChrome);
    std::cout << "✅ [BrowserUseNode] Installed browsers configured" << std::endl;
  }
  // Unlike the browser folder settings, the telemetry and analytics switches are set whether or
  // not the client is packaged.
  environment().set(kBrowserTelemetryOffVariable, "1");
  environment().set(kBrowserAnalyticsOffVariable, "1");
  std::cout << "🔒 [BrowserUseNode] Browser platform telemetry and analytics disabled" << std::endl;
  std::cout << "🔧 [BrowserUseNode] Initializing browser controller..." << std::endl;
  shared.controller = std::make_shared<browser::Controller>();
  std::cout << "✅ [BrowserUseNode] Controller initialized" << std::endl;
  std::cout << "🔧 [BrowserUseNode] Initializing orsivo service..." << std::endl;
  shared.orsivo_service = std::make_shared<OrsivoService>();
  std::cout << "✅ [BrowserUseNode] Orsivo service initialized" << std::endl;
  // The action captures the same service pointer that every node later copies, so the action and
  // the nodes share one credential client.
  shared.controller->register_action(make_plugin_credentials_action(shared.orsivo_service));
  return shared;
}

// A member of the record when it is a non-empty text, else the setting.
std::string credential(const std::optional<json>& record, const char* field, const SetupConfig& config,
                       const char* key) {
  // A record that is absent, not an object, missing the member, or holding a non-text or empty
  // value falls back to the setting. For example, {"aws_region": ""} yields the AWS_REGION
  // setting.
  if (record && record->is_object()) {
    auto it = record->find(field);
    if (it != record->end() && it->is_string() && !it->get<std::string>().empty()) {
      return it->get<std::string>();
    }
  }
  return config.get_text(key);
}

// A missing member becomes JSON null, so the reply still names every key of the plug-in, e.g.
// {"zapier_api_key": null}.
json member_or_null(const json& record, const char* name) {
  auto it = record.find(name);
  return it == record.end() ? json(nullptr) : *it;
}

}  // namespace

// The model reads this text as it stands, including the line breaks and the indentation.
const char* const kPluginCredentialsDescription =
    "use this to get credentials products and plugins. \n"
    "    plugin names are: atlassian, zapier, telegram\n"
    "    Only provide one of the plugin names as the node_plugin_name\n"
    "    ";

// A function-local static is initialised once, on the first call, and concurrent first callers
// wait for that initialisation. The first node built therefore also runs load_shared and prints
// its progress lines.
const BrowserNodeShared& browser_node_shared() {
  static const BrowserNodeShared shared = load_shared();
  return shared;
}

browser::ActionDefinition make_plugin_credentials_action(std::shared_ptr<OrsivoService> orsivo) {
  browser::ActionDefinition action;
  action.name = "get_plugin_secure_credentials";
  action.description = kPluginCredentialsDescription;
  action.parameters = {{"type", "object"},
                       {"properties", {{"node_plugin_name", {{"type", "string"}}}}},
                       {"required", {"node_plugin_name"}}};
  action.needs_browser = false;
  // Capturing the shared pointer by value keeps the client alive for as long as the action exists.
  action.function = [orsivo](const json& params, browser::ActionContext& context) {
    try {
      // PERSON_ID takes precedence over the task's bound person, the same order that task_person()
      // uses.
      std::string person = environment().get_or("PERSON_ID", "");
      if (person.empty()) {
        const json& bound = context.task_data.contains("person_id") ? context.task_data["person_id"]
                                                                    : json(nullptr);
        // A person_id that is null or not a text leaves the person empty, and no lookup is made.
        if (bound.is_string()) person = bound.get<std::string>();
      }
      // Without a person there is nobody to ask for.
      std::optional<json> record;
      if (!person.empty()) record = orsivo->get_plugin_secure_credentials(person);
      // No person, a null record, or an empty object or array all give the same plain reply, and
      // that reply is not marked secret.
      if (!record || record->is_null() || (record->is_structured() && record->empty())) {
        return browser::ActionResult::text("No credentials found");
      }
      // A missing or non-text node_plugin_name throws here and is returned by the catch below as
      // an "Error getting credentials" text. Lower-casing the name makes "Atlassian" and
      // "atlassian" match alike.
      std::string name = params["node_plugin_name"].get<std::string>();
      std::transform(name.begin(), name.end(), name.begin(),
                     [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
      if (!record->is_object()) throw std::runtime_error("the credentials record is not an object");
      json found;
      if (name == "atlassian") {
        found = {{"atlassian_email", member_or_null(*record, "atlassian_email")},
                 {"atlassian_password", member_or_null(*record, "atlassian_password")}};
      } else if (name == "zapier") {
        found = {{"zapier_api_key", member_or_null(*record, "zapier_api_key")}};
      } else if (name == "telegram") {
        found = {{"telegram_chat_id", member_or_null(*record, "telegram_chat_id")}};
      } else {
        return browser::ActionResult::text("This plugin is not supported");
      }
      // Only the replies for supported plug-ins are flagged secret. The "not supported" and error
      // replies are not.
      browser::ActionResult result = browser::ActionResult::text(dump_json(found));
      result.secret = true;
      return result;
    } catch (const std::exception& e) {
      return browser::ActionResult::text(std::string("Error getting credentials: ") + e.what());
    }
  };
  return action;
}

// Copying the controller and the service from the shared set builds that set on the first node's
// construction.
BrowserUseNode::BrowserUseNode(std::optional<std::string> person, BrowserUseNodeOptions options)
    : person_id(std::move(person)),
      controller(browser_node_shared().controller),
      orsivo_service(browser_node_shared().orsivo_service),
      options_(std::move(options)) {}

// Resolution order: the person fixed for the running task, then PERSON_ID, then the person given
// to the constructor, else an empty text.
std::string BrowserUseNode::task_person() const {
  if (task_person_) return *task_person_;
  const std::string from_environment = environment().get_or("PERSON_ID", "");
  return from_environment.empty() ? person_id.value_or("") : from_environment;
}

NodeResult BrowserUseNode::run_browser_task(const std::string& task) {
  // Clearing first makes task_person() resolve anew rather than return the previous task's person.
  // Storing the result keeps one person for the whole run, even if PERSON_ID changes meanwhile.
  task_person_.reset();
  task_person_ = task_person();
  logger()->info("🎯 [BrowserUseNode] Starting browser task");
  try {
    browser::AgentHistory history = use_browser(task);
    logger()->info("✅ [BrowserUseNode] Browser task completed");
    // On success the result carries the history's JSON and its text form. On failure it carries
    // the message as a JSON text and an empty text.
    return {history.to_json(), history.to_text()};
  } catch (const std::exception& e) {
    const std::string text = std::string("Browser task failed: ") + e.what();
    logger()->error("💥 [BrowserUseNode] {}", text);
    return {json(text), ""};
  }
}

browser::AgentHistory BrowserUseNode::use_browser(const std::string& task) {
  try {
    const SetupConfig& config = *browser_node_shared().config;
    logger()->info("🌐 [BrowserUseNode] Starting browser task (packaged executable: {})",
                   is_packaged() ? "yes" : "no");
    logger()->info("🔍 [BrowserUseNode] Attempting to fetch node credentials...");
    std::optional<json> record = orsivo_service->get_node_secure_credentials(kBrowserNodeId);
    // A null or empty record is treated as absent, so every field below falls back to its setting.
    if (record && !record->is_null() && !(record->is_structured() && record->empty())) {
      logger()->info("✅ [BrowserUseNode] Orsivo credentials received");
    } else {
      logger()->warn("❌ [BrowserUseNode] No node credentials received from Orsivo");
      record.reset();
    }
    // Each field is resolved on its own, so a record may supply some values while the settings
    // supply the rest.
    const std::string aws_key = credential(record, "aws_access_key_id", config, "AWS_ACCESS_KEY_ID");
    const std::string aws_secret =
        credential(record, "aws_secret_access_key", config, "AWS_SECRET_ACCESS_KEY");
    std::string aws_region = credential(record, "aws_region", config, "AWS_REGION");
    // A region found in neither the record nor the settings defaults here.
    if (aws_region.empty()) aws_region = "us-east-1";
    const std::string anthropic_key = credential(record, "anthropic_key", config, "ANTHROPIC_API_KEY");
    const std::string openai_key = credential(record, "openai_key", config, "OPENAI_API_KEY");

    llm::ModelConfig model;
    bool vision = true;
    // Provider order: the AWS key pair only when both parts are present, then the Anthropic key,
    // then the OpenAI key. An AWS key without its secret falls through to the Anthropic check.
    if (!aws_key.empty() && !aws_secret.empty()) {
      logger()->info("🚀 [BrowserUseNode] Using AWS Bedrock Claude (Priority 1)");
      // These variables are process-wide: they stay set after the task ends and are visible to
      // every thread.
      environment().set("AWS_ACCESS_KEY_ID", aws_key);
      environment().set("AWS_SECRET_ACCESS_KEY", aws_secret);
      environment().set("AWS_DEFAULT_REGION", aws_region);
      environment().set("AWS_REGION", aws_region);
      model.provider = "bedrock";
      model.model = "us.anthropic.claude-sonnet-4-20250514-v1:0";
      model.aws_access_key_id = aws_key;
      model.aws_secret_access_key = aws_secret;
      model.aws_region = aws_region;
    } else if (!anthropic_key.empty()) {
      logger()->info("🚀 [BrowserUseNode] Using Anthropic Direct API (Priority 2)");
      model.provider = "anthropic";
      model.model = "claude-3-5-sonnet-20241022";
      model.api_key = anthropic_key;
    } else if (!openai_key.empty()) {
      logger()->info("🚀 [BrowserUseNode] Using OpenAI API");
      model.provider = "openai";
      model.model = "gpt-4";
      model.api_key = openai_key;
      // gpt-4 takes no images: a screenshot would make every call fail.
      vision = false;
    } else {
      logger()->error("❌ [BrowserUseNode] {}", kNoCredentials);
      throw std::runtime_error(kNoCredentials);
    }
    llm::ModelResult made = llm::make_chat_model(model);
    if (!made.ok()) throw std::runtime_error(made.error);

    browser::AgentConfig agent_config;
    agent_config.task = task;
    agent_config.llm = made.model;
    agent_config.use_vision = vision;
    agent_config.controller = controller;
    // The agent drives a visible browser window, not a headless one.
    agent_config.profile.headless = false;
    if (system_name() == "darwin") agent_config.profile.browser_type = "chrome";
    agent_config.browser.launch.extra_args = options_.extra_browser_args;
    // This is where the credentials action finds the person when PERSON_ID is unset.
    agent_config.task_data = {{"person_id", task_person()}};

    logger()->info("🔧 [BrowserUseNode] Creating browser agent...");
    browser::Agent agent(std::move(agent_config));
    logger()->info("🚀 [BrowserUseNode] Starting browser agent execution...");
    browser::AgentRun run = agent.run();
    if (!run.ok()) throw std::runtime_error(run.error);
    logger()->info("✅ [BrowserUseNode] Browser agent completed");
    return std::move(run.history);
  } catch (const std::exception& e) {
    logger()->error("💥 [BrowserUseNode] Error in use_browser: {}", e.what());
    logger()->error("Full browser node error traceback:\n{}", e.what());
    // Rethrowing lets run_browser_task turn the failure into its "Browser task failed" result.
    throw;
  }
}

llm::Tool make_browser_use_tool() {
  // A call without "task" runs with an empty task. The fresh node has no person, so its person
  // comes only from PERSON_ID.
  return {"browser_use", kBrowseDescription, {{"task"}}, [](const json& args) -> llm::ToolOutput {
            NodeResult result =
                BrowserUseNode().run_browser_task(args.value("task", std::string()));
            return reduce_to_text(result).text;
          }};
}

}  // namespace vantrel
