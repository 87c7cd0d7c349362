/*
 * Translates neutral messages and tools into the OpenAI chat-completions wire form, sends them
 * through ProviderTransport and turns the answer back into a ChatResult. do_generate merges
 * per-call options over the configured ones and builds the body. Without streaming, the whole
 * answer goes through parse_reply. With streaming, an SseParser passes each event to
 * on_stream_event, which gathers text and tool-call fragments in a StreamState that is assembled
 * once the transport returns. The constructor fixes the URL once, shaped for an Azure deployment
 * or the plain endpoint.
 */
#include "llm/openai_chat_model.hpp"

#include <map>

#include "core/url.hpp"
#include "llm/json_util.hpp"
#include "llm/sse_parser.hpp"

namespace vantrel::llm {
namespace {

// A message of text parts only is sent as one plain string. Any image or file part switches the
// whole content to a typed-parts array in part order, e.g. text "a" plus a PNG gives a "text"
// part, then an "image_url" part whose url is "data:image/png;base64,...".
json content_parts(const Message& m) {
  bool only_text = true;
  for (const auto& p : m.parts) only_text = only_text && p.kind == ContentPart::Kind::text;
  if (only_text) return m.text();
  json parts = json::array();
  for (const auto& p : m.parts) {
    switch (p.kind) {
      case ContentPart::Kind::text:
        parts.push_back({{"type", "text"}, {"text", p.text}});
        break;
      case ContentPart::Kind::image:
        parts.push_back({{"type", "image_url"},
                         {"image_url", {{"url", "data:" + p.media_type + ";base64," + p.data_base64}}}});
        break;
      case ContentPart::Kind::file:
        parts.push_back({{"type", "file"}, {"file", {{"file_id", p.file_id}}}});
        break;
    }
  }
  return parts;
}

// Arguments arrive as JSON-encoded text. Empty text becomes {}, and text that fails to parse is
// kept as a JSON string, e.g. "{bad" becomes the string "{bad".
json parse_arguments(const std::string& text) {
  if (text.empty()) return json::object();
  json args = parse_json_or_discarded(text);
  return args.is_discarded() ? json(text) : args;
}

ChatResult parse_reply(const json& body, const ProviderTransport& transport) {
  ChatResult result;
  const auto* choices = body.is_object() && body.contains("choices") ? &body["choices"] : nullptr;
  // Only the first choice is read. Status 200 is reported because the transport has already
  // accepted the response.
  if (!choices || !choices->is_array() || choices->empty() || !(*choices)[0].contains("message")) {
    result.error = transport.error(200, "answer without choices");
    return result;
  }
  const json& choice = (*choices)[0];
  const json& msg = choice["message"];
  std::vector<ToolCall> calls;
  if (msg.contains("tool_calls") && msg["tool_calls"].is_array()) {
    for (const auto& c : msg["tool_calls"]) {
      // A call without a function object yields an empty name and {} arguments, not a failed
      // answer.
      const json& f = c.value("function", json::object());
      calls.push_back({text_member(c, "id"), text_member(f, "name"),
                       parse_arguments(text_member(f, "arguments"))});
    }
  }
  // Null or missing content becomes "", and Message::ai then stores no text part.
  const std::string text = msg.contains("content") && msg["content"].is_string()
                               ? msg["content"].get<std::string>() : std::string();
  result.ok = true;
  result.message = Message::ai(text, std::move(calls));
  if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
    result.stop_reason = choice["finish_reason"].get<std::string>();
  }
  // Without usage the counts keep their defaults. A missing or non-integer count inside usage
  // reads as 0.
  if (const json* usage = json_path(body, {"usage"}); usage) {
    result.usage.input_tokens = count_member(*usage, "prompt_tokens");
    result.usage.output_tokens = count_member(*usage, "completion_tokens");
  }
  return result;
}

// Collects a streamed answer: text deltas and tool-call fragments keyed by index.
struct StreamState {
  std::string text;
  // Fragments of one call share an index across events. The map yields calls in index order when
  // they are assembled.
  std::map<int, ToolCall> calls;
  // Argument text is held apart from the ToolCall because it arrives in string pieces and is
  // parsed only once complete.
  std::map<int, std::string> call_args;
  std::string finish_reason;
  std::string error;
};

void on_stream_event(StreamState& s, const std::string& data,
                     const std::function<void(std::string_view)>& on_token) {
  // "[DONE]" ends the stream and is not JSON, so it returns before parsing. Other unparsable
  // payloads are ignored too.
  if (data == "[DONE]") return;
  const json event = parse_json_or_discarded(data);
  if (event.is_discarded() || !event.is_object()) return;
  // An error event only records its message. do_generate turns a non-empty error into a failed
  // result even when the HTTP status was 2xx.
  if (event.contains("error")) {
    s.error = event["error"].is_object() ? event["error"].value("message", "stream error")
                                         : event["error"].dump();
    return;
  }
  if (!event.contains("choices") || !event["choices"].is_array()) return;
  for (const auto& choice : event["choices"]) {
    const json delta = choice.value("delta", json::object());
    if (delta.contains("content") && delta["content"].is_string()) {
      const auto piece = delta["content"].get<std::string>();
      s.text += piece;
      if (on_token && !piece.empty()) on_token(piece);
    }
    if (delta.contains("tool_calls") && delta["tool_calls"].is_array()) {
      for (const auto& c : delta["tool_calls"]) {
        // A fragment without an index counts as index 0.
        const int index = c.value("index", 0);
        auto& call = s.calls[index];
        // The id is replaced whenever one arrives, while name pieces are concatenated across
        // fragments.
        if (c.contains("id") && c["id"].is_string()) call.id = c["id"].get<std::string>();
        const json f = c.value("function", json::object());
        if (f.contains("name") && f["name"].is_string()) call.name += f["name"].get<std::string>();
        if (f.contains("arguments") && f["arguments"].is_string()) {
          s.call_args[index] += f["arguments"].get<std::string>();
        }
      }
    }
    if (choice.contains("finish_reason") && choice["finish_reason"].is_string()) {
      s.finish_reason = choice["finish_reason"].get<std::string>();
    }
  }
}

}  // namespace

// Converts the neutral history into OpenAI roles: human becomes "user", ai becomes "assistant",
// and tool results carry the id of the call they answer. System messages send only their text, so
// any image part in them is dropped.
json openai_messages(const std::vector<Message>& messages) {
  json out = json::array();
  for (const auto& m : messages) {
    switch (m.role) {
      case Role::system:
        out.push_back({{"role", "system"}, {"content", m.text()}});
        break;
      case Role::human:
        out.push_back({{"role", "user"}, {"content", content_parts(m)}});
        break;
      case Role::ai: {
        json item = {{"role", "assistant"}};
        const std::string text = m.text();
        // An assistant turn with only tool calls sends null content. A turn with text and calls
        // sends both.
        item["content"] = text.empty() && !m.tool_calls.empty() ? json(nullptr) : json(text);
        if (!m.tool_calls.empty()) {
          json calls = json::array();
          for (const auto& c : m.tool_calls) {
            calls.push_back({{"id", c.id},
                             {"type", "function"},
                             {"function", {{"name", c.name}, {"arguments", dump_json(c.args)}}}});
          }
          item["tool_calls"] = std::move(calls);
        }
        out.push_back(std::move(item));
        break;
      }
      case Role::tool:
        out.push_back({{"role", "tool"}, {"tool_call_id", m.tool_call_id}, {"content", m.text()}});
        break;
    }
  }
  return out;
}

json openai_tools(const std::vector<Tool>& tools) {
  json out = json::array();
  for (const auto& t : tools) {
    out.push_back({{"type", "function"},
                   {"function",
                    {{"name", t.name}, {"description", t.description},
                     {"parameters", t.parameters_schema()}}}});
  }
  return out;
}

// The transport reads config_, not the moved-from parameter. This works because config_ is
// declared before transport_. The API key is passed as a secret so it is scrubbed from error text.
OpenAiChatModel::OpenAiChatModel(ModelConfig config, bool azure)
    : config_(std::move(config)),
      azure_(azure),
      transport_(azure ? "Azure OpenAI" : "OpenAI", config_.transport, {config_.api_key}) {
  if (azure_) {
    // For Azure a configured base_url wins over azure_endpoint, then AZURE_OPENAI_ENDPOINT, with
    // no public fallback. Trailing slashes are already cut, so the deployment path joins cleanly
    // before the api-version query is added.
    const std::string endpoint = resolve_base_url(
        config_.base_url.empty() ? config_.azure_endpoint : config_.base_url,
        "AZURE_OPENAI_ENDPOINT", "");
    url_ = append_query(endpoint + "/openai/deployments/" +
                            encode_path_segment(config_.azure_deployment) + "/chat/completions",
                        {{"api-version", config_.azure_api_version}});
  } else {
    url_ = resolve_base_url(config_.base_url, "OPENAI_BASE_URL", "https://api.openai.com/v1") +
           "/chat/completions";
  }
}

HttpRequest OpenAiChatModel::make_http_request(const json& body) const {
  HttpRequest request;
  request.method = "POST";
  request.url = url_;
  request.set_json_body(body);
  // Azure authenticates with an api-key header, OpenAI with a bearer token.
  if (azure_) {
    request.set_header("api-key", config_.api_key);
  } else {
    request.set_header("Authorization", "Bearer " + config_.api_key);
  }
  return request;
}

ChatResult OpenAiChatModel::do_generate(const ChatRequest& chat) {
  CallOptions base;
  base.temperature = config_.temperature;
  base.max_tokens = config_.max_tokens;
  // The request's own options are merged over the configured temperature and max_tokens.
  const CallOptions o = chat.options.merged_over(base);

  json body = json::object();
  // An empty model name is left out of the body entirely.
  if (!config_.model.empty()) body["model"] = config_.model;
  body["messages"] = openai_messages(chat.messages);
  if (o.temperature) body["temperature"] = *o.temperature;
  if (o.max_tokens) body["max_tokens"] = *o.max_tokens;
  if (o.top_p) body["top_p"] = *o.top_p;
  if (!o.stop.empty()) body["stop"] = o.stop;
  if (o.frequency_penalty) body["frequency_penalty"] = *o.frequency_penalty;
  if (o.presence_penalty) body["presence_penalty"] = *o.presence_penalty;
  if (o.seed) body["seed"] = *o.seed;
  if (!chat.tools.empty()) body["tools"] = openai_tools(chat.tools);
  if (config_.streaming) body["stream"] = true;

  // The transport calls this on every attempt, so a retry resends the same body.
  auto make = [&] { return make_http_request(body); };
  if (!config_.streaming) {
    auto response = transport_.send(make);
    if (!response.ok) return ChatResult{false, {}, {}, response.error};
    const json parsed = parse_json_or_discarded(response.http.body);
    if (parsed.is_discarded()) {
      return ChatResult{false, {}, {}, transport_.error(response.http.status, "answer is not JSON")};
    }
    return parse_reply(parsed, transport_);
  }

  StreamState state;
  // The handler factory runs on every attempt and resets state, so a retried stream does not add
  // to text from a failed attempt.
  auto response = transport_.send(make, [&] {
    state = StreamState{};
    // Event names are ignored and only data payloads are handled. state and chat are captured by
    // reference, which holds because send returns before they go out of scope.
    auto parser = std::make_shared<SseParser>([&](const std::string&, const std::string& data) {
      on_stream_event(state, data, chat.on_token);
    });
    return HttpChunkHandler([parser](std::string_view chunk) {
      parser->feed(chunk);
      // The handler returns true for every chunk.
      return true;
    });
  });
  if (!response.ok) return ChatResult{false, {}, {}, response.error};
  if (!state.error.empty()) {
    return ChatResult{false, {}, {}, transport_.error(response.http.status, state.error)};
  }
  std::vector<ToolCall> calls;
  // Calls are assembled in index order, and each one's joined argument text is parsed only now. A
  // call with no argument fragments gets {} because call_args[index] creates an empty string.
  for (auto& [index, call] : state.calls) {
    call.args = parse_arguments(state.call_args[index]);
    calls.push_back(std::move(call));
  }
  ChatResult result;
  result.ok = true;
  result.message = Message::ai(state.text, std::move(calls));
  // Streamed results carry no usage counts, unlike those from parse_reply.
  result.stop_reason = state.finish_reason;
  return result;
}

}  // namespace vantrel::llm
