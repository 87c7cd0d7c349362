/*
 * Holds the provider-neutral parts of the chat model: merging and parsing per-call options, and
 * the generate and invoke entry points that wrap each provider's do_generate. generate turns any
 * std::exception into a failed ChatResult with status 0. invoke builds a request without tools or
 * on_token and reduces the result to the reply text or the error text.
 */
#include "llm/chat_model.hpp"

#include <algorithm>
#include <exception>

namespace vantrel::llm {

// Every set member of this replaces the base's. For example, base temperature 0.2 with this
// max_tokens 100 gives both. stop replaces the base's list only when non-empty, so an empty list
// never clears it.
CallOptions CallOptions::merged_over(const CallOptions& base) const {
  CallOptions out = base;
  if (temperature) out.temperature = temperature;
  if (max_tokens) out.max_tokens = max_tokens;
  if (top_p) out.top_p = top_p;
  if (top_k) out.top_k = top_k;
  if (!stop.empty()) out.stop = stop;
  if (frequency_penalty) out.frequency_penalty = frequency_penalty;
  if (presence_penalty) out.presence_penalty = presence_penalty;
  if (seed) out.seed = seed;
  return out;
}

// A non-object map gives all options unset and lists nothing as ignored. A string stop becomes a
// one-element list. max_tokens, top_k and seed need JSON integers, so 100.0 is listed as ignored.
// max_completion_tokens is read as max_tokens.
CallOptions parse_call_options(const json& map, std::vector<std::string>* ignored) {
  CallOptions o;
  if (!map.is_object()) return o;
  auto skip = [&](const std::string& key) {
    if (ignored) ignored->push_back(key);
  };
  for (auto it = map.begin(); it != map.end(); ++it) {
    const std::string& key = it.key();
    const json& v = it.value();
    if (key == "temperature" && v.is_number()) {
      o.temperature = v.get<double>();
    } else if ((key == "max_tokens" || key == "max_completion_tokens") && v.is_number_integer()) {
      o.max_tokens = v.get<int>();
    } else if (key == "top_p" && v.is_number()) {
      o.top_p = v.get<double>();
    } else if (key == "top_k" && v.is_number_integer()) {
      o.top_k = v.get<int>();
    } else if (key == "stop" && v.is_string()) {
      o.stop = {v.get<std::string>()};
    } else if (key == "stop" && v.is_array() &&
               std::all_of(v.begin(), v.end(), [](const json& s) { return s.is_string(); })) {
      o.stop = v.get<std::vector<std::string>>();
    } else if (key == "frequency_penalty" && v.is_number()) {
      o.frequency_penalty = v.get<double>();
    } else if (key == "presence_penalty" && v.is_number()) {
      o.presence_penalty = v.get<double>();
    } else if (key == "seed" && v.is_number_integer()) {
      o.seed = v.get<long long>();
    } else {
      skip(key);
    }
  }
  return o;
}

ChatResult ChatModel::generate(const ChatRequest& request) {
  try {
    return do_generate(request);
  } catch (const std::exception& e) {
    ChatResult result;
    // Status 0 marks a failure that raised instead of producing an HTTP answer; the message is
    // prefixed with the provider name.
    result.error = {provider(), 0, provider() + " error: " + e.what()};
    return result;
  }
}

InvokeResult ChatModel::invoke(const std::vector<Message>& messages, const CallOptions& options) {
  ChatRequest request;
  request.messages = messages;
  request.options = options;
  ChatResult result = generate(request);
  // Only the error text survives; provider and status are dropped.
  if (!result.ok) return {false, {}, result.error.message};
  return {true, result.message.text(), {}};
}

}  // namespace vantrel::llm
