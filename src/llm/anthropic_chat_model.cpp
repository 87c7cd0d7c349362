/*
 * Translates provider-neutral chat requests into the Anthropic messages JSON body, and turns the
 * reply back into an AI Message, either from one JSON answer or from a stream of server-sent
 * events. build_messages pulls system text into its own field and merges turns that share a role.
 * do_generate adds options and tools, then sends through transport_. When streaming, on_event
 * gathers text, tool calls and their argument fragments into a StreamState that is reset for each
 * new attempt. Tool arguments are parsed only after the stream ends.
 */
#include "llm/anthropic_chat_model.hpp"

#include <map>

#include "llm/json_util.hpp"
#include "llm/sse_parser.hpp"

namespace vantrel::llm {
namespace {

// Used when neither the call options nor the config set max_tokens, so the body always carries a
// max_tokens value.
constexpr int kDefaultMaxTokens = 4096;

// Text parts that are empty are dropped, and so are part kinds other than text and image. A
// message holding only empty text therefore yields an empty block array.
json blocks_of(const Message& m) {
  json blocks = json::array();
  for (const auto& p : m.parts) {
    if (p.kind == ContentPart::Kind::text) {
      if (!p.text.empty()) blocks.push_back({{"type", "text"}, {"text", p.text}});
    } else if (p.kind == ContentPart::Kind::image) {
      blocks.push_back({{"type", "image"},
                        {"source", {{"type", "base64"}, {"media_type", p.media_type},
                                    {"data", p.data_base64}}}});
    }
  }
  return blocks;
}

// Anthropic wants alternating user/assistant turns with the system text apart; tool results
// travel as user turns, so consecutive ones are merged into one.
void build_messages(const std::vector<Message>& messages, json& body) {
  std::string system;
  json out = json::array();
  // Joins onto the previous turn when the role repeats. For example, two tool results in a row
  // become one user turn with two tool_result blocks, and a human message that follows a tool
  // result joins that same user turn.
  auto append = [&](const std::string& role, json blocks) {
    if (!out.empty() && out.back()["role"] == role) {
      for (auto& b : blocks) out.back()["content"].push_back(std::move(b));
    } else {
      out.push_back({{"role", role}, {"content", std::move(blocks)}});
    }
  };
  for (const auto& m : messages) {
    switch (m.role) {
      case Role::system:
        // Several system messages are joined with a blank line, so "A" and "B" become "A\n\nB".
        // Where they stood among the other turns is not kept.
        if (!system.empty()) system += "\n\n";
        system += m.text();
        break;
      case Role::human:
        append("user", blocks_of(m));
        break;
      case Role::ai: {
        json blocks = blocks_of(m);
        for (const auto& c : m.tool_calls) {
          blocks.push_back({{"type", "tool_use"}, {"id", c.id}, {"name", c.name},
                            {"input", c.args.is_object() ? c.args : json::object()}});
        }
        append("assistant", std::move(blocks));
        break;
      }
      case Role::tool:
        append("user", json::array({{{"type", "tool_result"}, {"tool_use_id", m.tool_call_id},
                                     {"content", m.text()}}}));
        break;
    }
  }
  // The system field is left out entirely when there was no system text.
  if (!system.empty()) body["system"] = system;
  body["messages"] = std::move(out);
}

// Concatenates text blocks in order and turns each tool_use block into a ToolCall, with an empty
// object when input is absent. Content that is not an array gives an empty AI message.
Message message_from_blocks(const json& content) {
  std::string text;
  std::vector<ToolCall> calls;
  if (content.is_array()) {
    for (const auto& b : content) {
      const std::string type = text_member(b, "type");
      if (type == "text") text += text_member(b, "text");
      if (type == "tool_use") {
        calls.push_back({text_member(b, "id"), text_member(b, "name"), b.value("input", json::object())});
      }
    }
  }
  return Message::ai(text, std::move(calls));
}

// Both maps are keyed by content block index, so calls come out in index order. partial_json holds
// the raw argument fragments until the stream has finished.
struct StreamState {
  std::string text;
  std::map<int, ToolCall> calls;
  std::map<int, std::string> partial_json;
  std::string stop_reason;
  std::string error;
};

void on_event(StreamState& s, const std::string& data,
              const std::function<void(std::string_view)>& on_token) {
  // A data line that is not a JSON object is dropped instead of failing the whole call.
  const json e = parse_json_or_discarded(data);
  if (e.is_discarded() || !e.is_object()) return;
  const std::string type = text_member(e, "type");
  // Events without an index count as index 0.
  const int index = e.value("index", 0);
  if (type == "content_block_start") {
    const json block = e.value("content_block", json::object());
    if (text_member(block, "type") == "tool_use") {
      // Only tool_use blocks get an entry here; text blocks are tracked only through their deltas.
      s.calls[index] = {text_member(block, "id"), text_member(block, "name"), json::object()};
    }
  } else if (type == "content_block_delta") {
    const json delta = e.value("delta", json::object());
    const std::string kind = text_member(delta, "type");
    if (kind == "text_delta") {
      const std::string piece = text_member(delta, "text");
      s.text += piece;
      // on_token receives each non-empty piece as it arrives, before the call has finished.
      if (on_token && !piece.empty()) on_token(piece);
    } else if (kind == "input_json_delta") {
      // Fragments are appended per block and parsed only at the end, because a single fragment
      // such as `{"a":` is not valid JSON until `1}` follows it.
      s.partial_json[index] += text_member(delta, "partial_json");
    }
  } else if (type == "message_delta") {
    const json delta = e.value("delta", json::object());
    if (delta.contains("stop_reason") && delta["stop_reason"].is_string()) {
      s.stop_reason = delta["stop_reason"].get<std::string>();
    }
  } else if (type == "error") {
    // Falls back to "stream error" when the event carries no message. do_generate turns this into
    // a failed result even when HTTP succeeded.
    s.error = e.value("error", json::object()).value("message", "stream error");
  }
}

}  // namespace

// config_ is moved in first and the later initialisers read config_, not config. The URL comes
// from the configured base URL, else ANTHROPIC_BASE_URL, else the public endpoint, with
// "/v1/messages" appended.
AnthropicChatModel::AnthropicChatModel(ModelConfig config)
    : config_(std::move(config)),
      url_(resolve_base_url(config_.base_url, "ANTHROPIC_BASE_URL", "https://api.anthropic.com") +
           "/v1/messages"),
      transport_("Anthropic", config_.transport, {config_.api_key}) {}

ChatResult AnthropicChatModel::do_generate(const ChatRequest& chat) {
  CallOptions base;
  base.temperature = config_.temperature;
  base.max_tokens = config_.max_tokens;
  // Each per-call option that is set overrides the model's configured temperature and max_tokens.
  const CallOptions o = chat.options.merged_over(base);

  json body = json::object();
  body["model"] = config_.model;
  body["max_tokens"] = o.max_tokens.value_or(kDefaultMaxTokens);
  build_messages(chat.messages, body);
  if (o.temperature) body["temperature"] = *o.temperature;
  if (o.top_p) body["top_p"] = *o.top_p;
  if (o.top_k) body["top_k"] = *o.top_k;
  if (!o.stop.empty()) body["stop_sequences"] = o.stop;
  if (!chat.tools.empty()) {
    json tools = json::array();
    for (const auto& t : chat.tools) {
      tools.push_back({{"name", t.name}, {"description", t.description},
                       {"input_schema", t.parameters_schema()}});
    }
    body["tools"] = std::move(tools);
  }
  if (config_.streaming) body["stream"] = true;

  // Handed to transport_.send as a factory, so a new request is built from the same body each time
  // the transport asks for one.
  auto make = [&] {
    HttpRequest request;
    request.method = "POST";
    request.url = url_;
    request.set_json_body(body);
    request.set_header("x-api-key", config_.api_key);
    request.set_header("anthropic-version", "2023-06-01");
    return request;
  };

  if (!config_.streaming) {
    auto response = transport_.send(make);
    // The transport's own error, which already names the provider and status, is passed through
    // unchanged.
    if (!response.ok) return ChatResult{false, {}, {}, response.error};
    const json parsed = parse_json_or_discarded(response.http.body);
    // A successful HTTP answer that is not a JSON object with content is still reported as a
    // failure, keeping the HTTP status.
    if (parsed.is_discarded() || !parsed.is_object() || !parsed.contains("content")) {
      return ChatResult{false, {}, {}, transport_.error(response.http.status, "answer without content")};
    }
    ChatResult result;
    result.ok = true;
    result.message = message_from_blocks(parsed["content"]);
    result.stop_reason = text_member(parsed, "stop_reason");
    // Usage is filled only here; streamed results leave both counts at zero.
    if (const json* usage = json_path(parsed, {"usage"}); usage) {
      result.usage.input_tokens = count_member(*usage, "input_tokens");
      result.usage.output_tokens = count_member(*usage, "output_tokens");
    }
    return result;
  }

  StreamState state;
  // The second lambda builds a chunk handler and first resets state, so text and calls from an
  // earlier attempt are not kept. The parser is held by shared_ptr so every copy of the handler
  // feeds the same parser, and the handler always returns true.
  auto response = transport_.send(make, [&] {
    state = StreamState{};
    auto parser = std::make_shared<SseParser>([&](const std::string&, const std::string& data) {
      on_event(state, data, chat.on_token);
    });
    return HttpChunkHandler([parser](std::string_view chunk) {
      parser->feed(chunk);
      return true;
    });
  });
  if (!response.ok) return ChatResult{false, {}, {}, response.error};
  // An error event inside an otherwise successful stream still fails the call.
  if (!state.error.empty()) {
    return ChatResult{false, {}, {}, transport_.error(response.http.status, state.error)};
  }
  std::vector<ToolCall> calls;
  // Calls come out in ascending index order. Args stay an empty object when no fragments arrived;
  // fragments that do not parse are kept as a JSON string holding the raw text.
  for (auto& [index, call] : state.calls) {
    const std::string& raw = state.partial_json[index];
    if (!raw.empty()) {
      json args = parse_json_or_discarded(raw);
      call.args = args.is_discarded() ? json(raw) : args;
    }
    calls.push_back(std::move(call));
  }
  ChatResult result;
  result.ok = true;
  result.message = Message::ai(state.text, std::move(calls));
  // Comes from the last message_delta that carried a string stop_reason, or is empty when none
  // did.
  result.stop_reason = state.stop_reason;
  return result;
}

}  // namespace vantrel::llm
