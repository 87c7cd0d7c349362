/*
 * Sends provider-neutral chat requests to a Bedrock Converse endpoint, signing each request with
 * AWS Signature Version 4, and turns the JSON reply into an AI Message. The constructor settles
 * credentials, region and endpoint once, splitting the base URL into an origin, a signed host and
 * a path prefix. do_generate builds the body through build_messages and content_of, serialises it
 * once, and signs a fresh request inside make each time the transport asks for one. Only
 * non-streamed Converse is called; a streaming model gets its whole text in a single on_token
 * call.
 */
#include "llm/bedrock_chat_model.hpp"

#include "core/clock.hpp"
#include "core/environment.hpp"
#include "core/url.hpp"
#include "llm/json_util.hpp"

namespace vantrel::llm {
namespace {

// Returns the first non-empty value, or an empty string when all are empty. This sets the
// precedence: config first, then environment, then default.
std::string first_set(std::initializer_list<std::string> values) {
  for (const auto& v : values) {
    if (!v.empty()) return v;
  }
  return {};
}

json content_of(const Message& m) {
  json content = json::array();
  for (const auto& p : m.parts) {
    if (p.kind == ContentPart::Kind::text) {
      if (!p.text.empty()) content.push_back({{"text", p.text}});
    } else if (p.kind == ContentPart::Kind::image) {
      // Takes the part after the slash, so "image/png" gives "png". Without a slash, find returns
      // npos and npos + 1 wraps to 0, so the whole media type is used.
      std::string format = p.media_type.substr(p.media_type.find('/') + 1);
      content.push_back({{"image", {{"format", format}, {"source", {{"bytes", p.data_base64}}}}}});
    }
  }
  return content;
}

void build_messages(const std::vector<Message>& messages, json& body) {
  json system = json::array();
  json out = json::array();
  auto append = [&](const std::string& role, json blocks) {
    // Unlike the Anthropic version, empty block lists are dropped. An AI message with no text and
    // no tool calls therefore sends no turn with empty content.
    if (blocks.empty()) return;
    if (!out.empty() && out.back()["role"] == role) {
      for (auto& b : blocks) out.back()["content"].push_back(std::move(b));
    } else {
      out.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  };
  for (const auto& m : messages) {
    switch (m.role) {
      case Role::system:
        // Each system message becomes its own block, in order.
        system.push_back({{"text", m.text()}});
        break;
      case Role::human:
        append("user", content_of(m));
        break;
      case Role::ai: {
        json blocks = content_of(m);
        for (const auto& c : m.tool_calls) {
          blocks.push_back({{"toolUse", {{"toolUseId", c.id}, {"name", c.name},
                                         {"input", c.args.is_object() ? c.args : json::object()}}}});
        }
        append("assistant", std::move(blocks));
        break;
      }
      case Role::tool:
        append("user", json::array({{{"toolResult", {{"toolUseId", m.tool_call_id},
                                                     {"content", json::array({{{"text", m.text()}}})},
                                                     {"status", "success"}}}}}));
        break;
    }
  }
  body["messages"] = std::move(out);
  if (!system.empty()) body["system"] = std::move(system);
}

}  // namespace

BedrockChatModel::BedrockChatModel(ModelConfig config)
    : config_(std::move(config)),
      transport_("Bedrock", config_.transport,
                 {config_.aws_secret_access_key, config_.aws_session_token,
                  environment().get_or("AWS_SECRET_ACCESS_KEY", ""),
                  environment().get_or("AWS_SESSION_TOKEN", "")}) {
  // The access key id falls back to api_key. The session token is taken from the environment only
  // when the config has no secret, so a configured secret is never paired with an environment
  // token.
  auto& env = environment();
  credentials_.access_key_id =
      first_set({config_.aws_access_key_id, config_.api_key, env.get_or("AWS_ACCESS_KEY_ID", "")});
  credentials_.secret_access_key =
      first_set({config_.aws_secret_access_key, env.get_or("AWS_SECRET_ACCESS_KEY", "")});
  credentials_.session_token =
      first_set({config_.aws_session_token,
                 config_.aws_secret_access_key.empty() ? env.get_or("AWS_SESSION_TOKEN", "") : ""});
  // Region precedence is config, then AWS_REGION, then AWS_DEFAULT_REGION, then a fixed default.
  // The region is also part of the default endpoint host.
  region_ = first_set({config_.aws_region, env.get_or("AWS_REGION", ""),
                       env.get_or("AWS_DEFAULT_REGION", ""), "us-east-1"});
  std::string base = resolve_base_url(
      first_set({config_.base_url, env.get_or("AWS_ENDPOINT_URL_BEDROCK_RUNTIME", "")}),
      "AWS_ENDPOINT_URL", "https://bedrock-runtime." + region_ + ".amazonaws.com");
  const size_t scheme_end = base.find("://");
  const size_t authority = scheme_end == std::string::npos ? 0 : scheme_end + 3;
  const size_t slash = base.find('/', authority);
  origin_ = base.substr(0, slash);
  host_ = base.substr(authority, slash == std::string::npos ? std::string::npos : slash - authority);
  path_prefix_ = slash == std::string::npos ? "" : base.substr(slash);
}

ChatResult BedrockChatModel::do_generate(const ChatRequest& chat) {
  // Checked before any request is built; the error carries status 0 because nothing was sent.
  if (credentials_.access_key_id.empty() || credentials_.secret_access_key.empty()) {
    return ChatResult{false, {}, {}, transport_.error(0, "AWS access key and secret are required")};
  }
  CallOptions base;
  base.temperature = config_.temperature;
  base.max_tokens = config_.max_tokens;
  const CallOptions o = chat.options.merged_over(base);

  json body = json::object();
  build_messages(chat.messages, body);
  json inference = json::object();
  // inferenceConfig appears only when some option is set. There is no default max tokens here,
  // unlike the Anthropic model.
  if (o.max_tokens) inference["maxTokens"] = *o.max_tokens;
  if (o.temperature) inference["temperature"] = *o.temperature;
  if (o.top_p) inference["topP"] = *o.top_p;
  if (!o.stop.empty()) inference["stopSequences"] = o.stop;
  if (!inference.empty()) body["inferenceConfig"] = std::move(inference);
  // top_k is not an inferenceConfig field here, so it travels under additionalModelRequestFields.
  if (o.top_k) body["additionalModelRequestFields"] = {{"top_k", *o.top_k}};
  if (!chat.tools.empty()) {
    json tools = json::array();
    for (const auto& t : chat.tools) {
      tools.push_back({{"toolSpec", {{"name", t.name}, {"description", t.description},
                                     {"inputSchema", {{"json", t.parameters_schema()}}}}}});
    }
    body["toolConfig"] = {{"tools", std::move(tools)}};
  }
  // Serialised once, so the body that is signed is byte for byte the body that is sent.
  const std::string payload = dump_json(body);
  // The model id is encoded as a single path segment, because ids can contain characters that
  // would otherwise change the path.
  const std::string path = path_prefix_ + "/model/" + encode_path_segment(config_.model) + "/converse";
  auto clock = config_.transport.clock ? config_.transport.clock : system_clock();

  auto make = [&] {
    SigV4Request to_sign;
    to_sign.method = "POST";
    to_sign.path = path;
    to_sign.body = payload;
    // The date is taken inside make, so each attempt is signed with the current time from the
    // configured or system clock.
    const std::string date = amz_date(clock->now());
    to_sign.headers = {{"host", host_}, {"content-type", "application/json"}, {"x-amz-date", date}};
    if (!credentials_.session_token.empty()) {
      to_sign.headers.emplace_back("x-amz-security-token", credentials_.session_token);
    }
    HttpRequest request;
    request.method = "POST";
    request.url = origin_ + path;
    request.body = payload;
    // The headers that were signed are copied onto the request, so the signature covers exactly
    // what is sent, including host_.
    for (const auto& [name, value] : to_sign.headers) request.set_header(name, value);
    request.set_header("Authorization",
                       sigv4_authorization(to_sign, {region_, "bedrock", date}, credentials_));
    return request;
  };

  auto response = transport_.send(make);
  if (!response.ok) return ChatResult{false, {}, {}, response.error};
  const json parsed = parse_json_or_discarded(response.http.body);
  const json* content = json_path(parsed, {"output", "message", "content"});
  if (!content || !content->is_array()) {
    return ChatResult{false, {}, {}, transport_.error(response.http.status, "answer without output")};
  }
  std::string text;
  std::vector<ToolCall> calls;
  for (const auto& block : *content) {
    if (block.contains("text")) text += text_member(block, "text");
    if (block.contains("toolUse")) {
      const json& use = block["toolUse"];
      calls.push_back({text_member(use, "toolUseId"), text_member(use, "name"),
                       use.contains("input") ? use["input"] : json::object()});
    }
  }
  // Stands in for streaming: on_token gets the whole reply text in one call, and only when there
  // is text.
  if (config_.streaming && chat.on_token && !text.empty()) chat.on_token(text);
  ChatResult result;
  result.ok = true;
  result.message = Message::ai(text, std::move(calls));
  // The Converse fields are camelCase (stopReason, inputTokens), unlike the Anthropic reply.
  result.stop_reason = text_member(parsed, "stopReason");
  if (const json* usage = json_path(parsed, {"usage"}); usage) {
    result.usage.input_tokens = count_member(*usage, "inputTokens");
    result.usage.output_tokens = count_member(*usage, "outputTokens");
  }
  return result;
}

}  // namespace vantrel::llm
