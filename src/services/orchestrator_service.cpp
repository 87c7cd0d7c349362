/*
 * Implements the orchestrator. The constructor reads ORSIVO_TOKEN and settles the base URL, HTTP
 * client and clock. A chat goes through create_agent_executor, which stores the node, session and
 * messages under a mutex for tools on other threads. It then fetches the node's details and
 * credentials from Orsivo to build a model for the provider named in the container host, pulls the
 * agent prompt and wraps everything in an executor. chat and create_streaming_chat run that
 * executor and turn its result into text, and the streaming call replays the finished answer in
 * ten-character pieces. make_orchestrator_service records the last service made, which
 * get_orchestrator and get_openai_client use.
 */
#include "services/orchestrator_service.hpp"

#include <initializer_list>
#include <mutex>

#include "config/autopilot_config.hpp"
#include "config/dotenv.hpp"
#include "config/setup_config.hpp"
#include "core/crypto.hpp"
#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/url.hpp"
#include "llm/agent_executor.hpp"
#include "llm/model_config.hpp"
#include "llm/openai_service.hpp"
#include "llm/prompt_hub.hpp"
#include "services/orchestrator_internal.hpp"

namespace vantrel {
namespace {

using orchestrator_detail::orsivo_get;
using orchestrator_detail::strip;
using orchestrator_detail::text_member;

std::shared_ptr<spdlog::logger> logger() { return get_logger("orchestrator_service"); }

// Guards g_current only. Each new service replaces the previous one there, and the old one lives
// on while callers still hold their pointers.
std::mutex g_current_mutex;
std::shared_ptr<OrchestratorService> g_current;  // the one made last

constexpr double kModelTemperature = 0.7;

// Whatever escapes an operation leaves it as an OrchestratorError with the same text.
[[noreturn]] void rethrow_as_orchestrator_error() {
  // Must be called inside a catch block, because the bare throw rethrows the active exception.
  // OrchestratorError passes through unchanged, and any other std::exception is rewrapped with its
  // message. An exception not derived from std::exception escapes unchanged.
  try {
    throw;
  } catch (const OrchestratorError&) {
    throw;
  } catch (const std::exception& e) {
    throw OrchestratorError(e.what());
  }
}

// Whether every named member is present with a non-empty value.
bool has_all(const json& credentials, std::initializer_list<const char*> names) {
  // Uses text_member, so a member holding a number counts as present, while null, a missing member
  // or an empty string counts as absent.
  for (const char* name : names)
    if (text_member(credentials, name).empty()) return false;
  return true;
}

}  // namespace

// options, http, clock, headers and base_url are set once in the constructor and then only read.
// The run context below changes with every executor.
struct OrchestratorService::Impl {
  OrchestratorOptions options;
  std::shared_ptr<HttpClient> http;
  std::shared_ptr<Clock> clock;
  HttpFields headers;
  std::string base_url;

  mutable std::mutex mutex;  // the current run's context, read by tools on other threads
  std::optional<std::string> node_id;
  std::optional<std::string> session_id;
  // This is a copy of the caller's list, taken when the executor is made. Later changes to the
  // caller's vector are not seen here.
  std::optional<std::vector<ChatMessage>> messages;
};

OrchestratorService::OrchestratorService(OrchestratorOptions options) : impl_(std::make_unique<Impl>()) {
  load_dotenv_once();
  const std::string token = environment().get("ORSIVO_TOKEN").value_or("");
  if (token.empty()) throw OrchestratorError("ORSIVO_TOKEN environment variable is required");
  // The token is sent as the Authorization value exactly as given, with no scheme prefix added.
  impl_->headers = {{"Authorization", token}, {"Content-Type", "application/json"}};
  // The built-in base: the ORSIVO_BASE_URL setting does not move the orchestrator.
  impl_->base_url = options.base_url.empty() ? std::string(kDefaultOrsivoBaseUrl) : options.base_url;
  while (!impl_->base_url.empty() && impl_->base_url.back() == '/') impl_->base_url.pop_back();
  // Options may supply their own HTTP client and clock; otherwise the defaults are used. Trailing
  // slashes are already trimmed, so a base "B/" becomes "B" and paths beginning with "/" join with
  // a single slash.
  impl_->http = options.http ? options.http : default_http_client();
  impl_->clock = options.clock ? options.clock : system_clock();
  // options is moved in last, after the client and clock have been copied out of it.
  impl_->options = std::move(options);
}

OrchestratorService::~OrchestratorService() = default;

const HttpFields& OrchestratorService::api_headers() const { return impl_->headers; }
const std::string& OrchestratorService::base_url() const { return impl_->base_url; }
const std::shared_ptr<HttpClient>& OrchestratorService::http() const { return impl_->http; }

// A PERSON_ID of only white space counts as unset, and the trimmed value is returned.
std::string OrchestratorService::get_person_id() const {
  std::string person = strip(AutopilotConfig::person_id());
  if (person.empty()) throw OrchestratorError("PERSON_ID is required - please run autopilot to set it");
  return person;
}

// Makes two GETs in sequence: node details by node id, then credentials by the details'
// node_ref_id. Any failure is logged and leaves as an OrchestratorError. A missing node_ref_id
// makes ref empty, and the second path then ends in "/node/".
NodeCredentials OrchestratorService::fetch_primary_node_credentials(const std::string& node_id) {
  try {
    const HttpResult node = orsivo_get(*this, "/tarnix-node-instance/" + encode_path_segment(node_id),
                                       kOrchestratorOrsivoTimeoutSeconds);
    if (node.status >= 400) throw OrchestratorError("Failed to get node details");
    json details = node.json_body();
    // A reply that is not JSON shows up here as a discarded value.
    if (details.is_discarded()) throw OrchestratorError("Invalid node details reply: not JSON");
    const std::string ref = text_member(details, "node_ref_id");
    const HttpResult creds = orsivo_get(*this, "/node-secure-credentials/node/" + encode_path_segment(ref),
                                        kOrchestratorOrsivoTimeoutSeconds);
    if (creds.status >= 400) throw OrchestratorError("Failed to get node credentials");
    json credentials = creds.json_body();
    if (credentials.is_discarded()) throw OrchestratorError("Invalid node credentials reply: not JSON");
    NodeCredentials out;
    out.container_host = text_member(details, "container_host");
    out.credentials = std::move(credentials);
    out.node_details = std::move(details);
    return out;
  } catch (const std::exception& e) {
    logger()->error("Error fetching node credentials: {}", e.what());
    rethrow_as_orchestrator_error();
  }
}

// The provider comes from a case-sensitive substring test on container_host, and the model name
// always comes from the node details.
std::shared_ptr<llm::ChatModel> OrchestratorService::create_chat_model(const std::string& node_id, bool streaming,
                                                                       bool /*has_image*/) {
  const NodeCredentials node = fetch_primary_node_credentials(node_id);
  const json& c = node.credentials;
  const std::string& host = node.container_host;
  llm::ModelConfig config;
  config.temperature = kModelTemperature;
  config.streaming = streaming;
  // Tested in this order, so a host naming both Azure and OpenAI gets the Azure model.
  if (host.find("Azure") != std::string::npos) {
    if (!has_all(c, {"azure_api_key", "azure_deployment_name", "azure_endpoint"}))
      throw OrchestratorError("Azure credentials are required");
    config.provider = "azure";
    config.api_key = text_member(c, "azure_api_key");
    config.azure_deployment = text_member(c, "azure_deployment_name");
    config.azure_endpoint = text_member(c, "azure_endpoint");
    const std::string version = text_member(c, "azure_api_version");
    // An absent or empty azure_api_version falls back to a fixed version string.
    config.azure_api_version = version.empty() ? "2023-05-15" : version;
    config.model = text_member(node.node_details, "model_name");
  } else if (host.find("OpenAI") != std::string::npos) {
    if (!has_all(c, {"openai_key"})) throw OrchestratorError("OpenAI API key is required");
    config.provider = "openai";
    config.api_key = text_member(c, "openai_key");
    config.model = text_member(node.node_details, "model_name");
  } else if (host.find("Anthropic") != std::string::npos) {
    if (!has_all(c, {"anthropic_key"})) throw OrchestratorError("Anthropic API key is required");
    config.provider = "anthropic";
    config.api_key = text_member(c, "anthropic_key");
    config.model = text_member(node.node_details, "model_name");
  } else {
    throw OrchestratorError("Unsupported container host: " + host);
  }
  // make_chat_model reports failure in its result rather than by throwing, and its message becomes
  // the OrchestratorError text.
  llm::ModelResult made = llm::make_chat_model(config);
  if (!made.ok()) throw OrchestratorError(made.error);
  return made.model;
}

std::unique_ptr<llm::AgentExecutor> OrchestratorService::create_agent_executor(
    const std::string& node_id, const std::string& session_id, const std::string& person_id,
    std::vector<ChatMessage>& messages, const json& /*chat_history*/, OrchestratorLog /*on_log*/) {
  // Checked in the order node, person, session, so the first empty one is the one reported.
  if (node_id.empty()) throw OrchestratorError("Node ID is required", OrchestratorError::Kind::validation);
  if (person_id.empty()) throw OrchestratorError("Person ID is required", OrchestratorError::Kind::validation);
  if (session_id.empty()) throw OrchestratorError("Session ID is required", OrchestratorError::Kind::validation);
  bool has_image = false;
  // True when any message in the list carries an image.
  for (const auto& m : messages) has_image = has_image || m.image.has_value();
  {
    // Stored before the model is built, so a later failure still leaves this run's node, session
    // and messages as the current context.
    std::lock_guard lock(impl_->mutex);
    impl_->node_id = node_id;
    impl_->session_id = session_id;
    impl_->messages = messages;
  }
  // Always built without streaming; create_streaming_chat simulates streaming from the finished
  // answer.
  auto model = create_chat_model(node_id, false, has_image);
  // Fetched for every executor, so an edited prompt takes effect on the next run.
  llm::PromptPullResult prompt = llm::pull_prompt(llm::kToolCallingAgentPromptId);
  if (!prompt.ok()) throw OrchestratorError(prompt.error);
  llm::AgentResult agent =
      llm::make_tool_calling_agent(std::move(model), orchestrator_detail::make_orchestrator_tools(), *prompt.prompt);
  if (!agent.ok()) throw OrchestratorError(agent.error);
  llm::AgentOptions options;
  // Verbose output is always on, and it goes to the stream given in the options.
  options.verbose = true;
  options.verbose_out = impl_->options.verbose_out;
  return std::make_unique<llm::AgentExecutor>(agent.agent, options);
}

namespace {

// {"output":"hi"} gives hi and {"output":{"a":1}} gives {"a":1}. An object without output is
// returned whole as JSON, and a bare string as its text.
std::string answer_text(const json& result) {
  if (result.is_object()) {
    if (!result.contains("output")) return dump_json(result);
    const json& output = result["output"];
    return output.is_string() ? output.get<std::string>() : dump_json(output);
  }
  return result.is_string() ? result.get<std::string>() : dump_json(result);
}

std::string run_executor(const llm::AgentExecutor& executor, const std::string& message) {
  // The executor gets an object with the single member "input".
  llm::AgentRunResult run = executor.run(json{{"input", message}});
  if (!run.ok) throw OrchestratorError(run.error);
  return answer_text(run.result);
}

}  // namespace

std::string OrchestratorService::chat(const std::string& node_id, const std::string& message,
                                      const std::optional<std::string>& session_id,
                                      const std::optional<std::string>& person_id,
                                      std::vector<ChatMessage>* messages, OrchestratorLog on_log) {
  try {
    // An empty person_id counts as absent and falls back to the configured PERSON_ID.
    const std::string person = person_id && !person_id->empty() ? *person_id : get_person_id();
    const std::string session =
        session_id && !session_id->empty() ? *session_id : "session_" + hex_encode(random_bytes(4));
    std::vector<ChatMessage> fresh;
    // A null or empty caller list is replaced by a local vector. The user message therefore
    // reaches the caller's list only when that list already had entries.
    std::vector<ChatMessage>& list = messages && !messages->empty() ? *messages : fresh;
    list.push_back(ChatMessage{"user", message, std::nullopt});
    // No chat history is passed; the stored messages come from list.
    auto executor = create_agent_executor(node_id, session, person, list, nullptr, on_log);
    return run_executor(*executor, message);
  } catch (...) {
    rethrow_as_orchestrator_error();
  }
}

void OrchestratorService::create_streaming_chat(const std::string& node_id, const std::string& message,
                                                const std::function<void(const std::string&)>& on_token,
                                                const std::string& session_id, const std::string& person_id,
                                                std::vector<ChatMessage>& messages, const json& chat_history,
                                                OrchestratorLog on_log) {
  // Failures while building the executor are rewrapped without an on_log call. Failures while
  // running are reported through on_log and then rewrapped.
  std::unique_ptr<llm::AgentExecutor> executor;
  try {
    executor = create_agent_executor(node_id, session_id, person_id, messages, chat_history, on_log);
  } catch (...) {
    rethrow_as_orchestrator_error();
  }
  try {
    if (on_log) on_log("🔄 Starting streaming conversation with message: " + message);
    const std::string answer = run_executor(*executor, message);
    // The whole answer exists before the first token is sent. A 25-character answer goes out as
    // pieces of 10, 10 and 5 characters, each followed by a 50 ms wait on the service's clock.
    std::string_view rest = answer;
    while (!rest.empty()) {
      const std::string piece = orchestrator_detail::first_characters(rest, 10);
      // piece.size() is in bytes, so removing that prefix always ends on a character boundary.
      rest.remove_prefix(piece.size());
      if (on_token) on_token(piece);
      impl_->clock->sleep_for(std::chrono::duration<double>(0.05));
    }
    if (on_log) on_log("✅ Streaming completed successfully");
  } catch (const std::exception& e) {
    if (on_log) on_log(std::string("❌ Streaming error: ") + e.what());
    rethrow_as_orchestrator_error();
  }
}

// Each current_* getter returns a copy taken under the mutex. Before any executor exists they give
// nullopt, or an empty list for messages.
std::optional<std::string> OrchestratorService::current_node_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->node_id;
}

std::optional<std::string> OrchestratorService::current_session_id() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->session_id;
}

std::vector<ChatMessage> OrchestratorService::current_messages() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->messages.value_or(std::vector<ChatMessage>{});
}

// The service is built outside the lock, so a constructor that throws leaves the previous current
// service in place.
std::shared_ptr<OrchestratorService> make_orchestrator_service(OrchestratorOptions options) {
  auto made = std::make_shared<OrchestratorService>(std::move(options));
  std::lock_guard lock(g_current_mutex);
  g_current = made;
  return made;
}

std::shared_ptr<OrchestratorService> get_orchestrator() {
  std::lock_guard lock(g_current_mutex);
  return g_current;
}

// Needs an orchestrator made earlier and throws when there is none.
std::unique_ptr<llm::OpenAiService> get_openai_client(const std::string& base_url) {
  auto orchestrator = get_orchestrator();
  if (!orchestrator) throw OrchestratorError("Orchestrator not initialized");
  const std::string person = orchestrator->get_person_id();
  // The key is read whatever the status: an error reply simply has none.
  const HttpResult reply = orsivo_get(*orchestrator, "/node-secure-credentials/person/" + encode_path_segment(person),
                                      kOrchestratorOrsivoTimeoutSeconds);
  // text_member gives "" for a non-object, so an error reply or a non-JSON reply ends in the
  // not-found error.
  const std::string key = text_member(reply.json_body(), "openai_key");
  if (key.empty()) throw OrchestratorError("OpenAI API key not found for person " + person);
  llm::TransportOptions transport;
  transport.http = orchestrator->http();
  return std::make_unique<llm::OpenAiService>(key, base_url, transport);
}

namespace orchestrator_detail {

// "  ab \n" gives "ab", and an empty or all-blank text gives "".
std::string strip(std::string_view text) {
  constexpr std::string_view blanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(blanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(blanks);
  return std::string(text.substr(first, last - first + 1));
}

namespace {
// UTF-8 continuation bytes have the bit pattern 10xxxxxx.
bool continuation(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }
}  // namespace

// Each step takes one lead byte plus the continuation bytes that follow it, so a character is
// never cut. "héllo" with count 2 gives "hé", which is 3 bytes, and count 0 gives "".
std::string first_characters(std::string_view text, std::size_t count) {
  std::size_t i = 0;
  for (std::size_t seen = 0; i < text.size() && seen < count; ++seen) {
    ++i;
    while (i < text.size() && continuation(text[i])) ++i;
  }
  return std::string(text.substr(0, i));
}

// Counts every byte that is not a continuation byte, so "héllo" has 5 characters in 6 bytes.
std::size_t character_count(std::string_view text) {
  std::size_t n = 0;
  for (char c : text) n += continuation(c) ? 0 : 1;
  return n;
}

// {"n":5} with "n" gives "5", and {"n":null} or a missing n gives "".
std::string text_member(const json& record, const std::string& name) {
  if (!record.is_object()) return {};
  const auto it = record.find(name);
  if (it == record.end() || it->is_null()) return {};
  return it->is_string() ? it->get<std::string>() : dump_json(*it);
}

// Only a request with no answer throws, and its message names the path but not the base URL. Error
// statuses are returned for the caller to check.
HttpResult orsivo_get(const OrchestratorService& orchestrator, const std::string& path, double timeout_seconds) {
  HttpRequest request;
  request.method = "GET";
  request.url = orchestrator.base_url() + path;
  request.headers = orchestrator.api_headers();
  request.timeout_seconds = timeout_seconds;
  HttpResult result = orchestrator.http()->send(request);
  if (!result.completed()) throw std::runtime_error("Orsivo request GET " + path + " failed: " + result.describe());
  return result;
}

}  // namespace orchestrator_detail
}  // namespace vantrel
