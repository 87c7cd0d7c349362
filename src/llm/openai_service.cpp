/*
 * Calls the OpenAI REST API directly through ProviderTransport. list_files walks the paged file
 * list. create_chat_completion posts a caller-built body and extracts the first choice's text.
 * file_analysis_request builds such a body. Every request starts from request(), which joins the
 * resolved base URL with the path and adds the bearer key.
 */
#include "llm/openai_service.hpp"

#include "core/url.hpp"
#include "llm/json_util.hpp"

namespace vantrel::llm {

OpenAiService::OpenAiService(std::string api_key, std::string base_url, TransportOptions transport)
    : api_key_(std::move(api_key)),
      base_url_(resolve_base_url(base_url, "OPENAI_BASE_URL", "https://api.openai.com/v1")),
      transport_("OpenAI", std::move(transport), {api_key_}) {}

HttpRequest OpenAiService::request(const std::string& method, const std::string& path) const {
  HttpRequest r;
  r.method = method;
  r.url = base_url_ + path;
  r.set_header("Authorization", "Bearer " + api_key_);
  return r;
}

FilesResult OpenAiService::list_files() const {
  FilesResult result;
  std::string after;
  // Pages are followed while the service says there are more; the bound guards a loop.
  for (int page = 0; page < 100; ++page) {
    // The lambda reads after by reference, so every retry of a page asks for the same cursor.
    auto response = transport_.send([&] {
      HttpRequest r = request("GET", "/files");
      if (!after.empty()) r.url = append_query(r.url, {{"after", after}});
      return r;
    });
    if (!response.ok) {
      result.error = response.error.message;
      return result;
    }
    const json body = parse_json_or_discarded(response.http.body);
    const json* data = json_path(body, {"data"});
    if (!data || !data->is_array()) {
      result.error = transport_.error(response.http.status, "files answer without data").message;
      return result;
    }
    for (const auto& f : *data) {
      json entry = json::object();
      for (const char* key : {"id", "filename", "bytes", "created_at", "purpose", "status"}) {
        // Each file is reduced to the six listed keys, and missing ones become null, so every
        // entry has the same shape.
        entry[key] = f.is_object() && f.contains(key) ? f[key] : json(nullptr);
      }
      result.files.push_back(std::move(entry));
    }
    const json* more = json_path(body, {"has_more"});
    // Paging stops when has_more is absent, not a boolean or false, or when a page is empty and so
    // has no last id to continue from.
    if (!more || !more->is_boolean() || !more->get<bool>() || data->empty()) break;
    after = text_member(data->back(), "id");
    if (after.empty()) break;
  }
  // Running through all 100 pages also ends here, with ok set and the files gathered so far.
  result.ok = true;
  return result;
}

CompletionResult OpenAiService::create_chat_completion(const json& body) const {
  CompletionResult result;
  auto response = transport_.send([&] {
    HttpRequest r = request("POST", "/chat/completions");
    r.set_json_body(body);
    return r;
  });
  if (!response.ok) {
    result.error = response.error.message;
    return result;
  }
  result.response = parse_json_or_discarded(response.http.body);
  const json* choices = json_path(result.response, {"choices"});
  // A body that is not JSON is discarded, so it gets the same error as an answer without choices.
  if (result.response.is_discarded() || !choices || !choices->is_array() || choices->empty()) {
    result.error = transport_.error(response.http.status, "answer without choices").message;
    return result;
  }
  // Null or missing content leaves content as "", and ok is still set.
  if (const json* content = json_path((*choices)[0], {"message", "content"})) {
    if (content->is_string()) result.content = content->get<std::string>();
  }
  result.ok = true;
  return result;
}

// The file parts come before the prompt text, and temperature is added only when given.
json file_analysis_request(const std::string& model, const std::vector<std::string>& file_ids,
                           const std::string& prompt, std::optional<double> temperature) {
  json parts = json::array();
  for (const auto& id : file_ids) parts.push_back({{"type", "file"}, {"file", {{"file_id", id}}}});
  parts.push_back({{"type", "text"}, {"text", prompt}});
  json body = {{"model", model}};
  if (temperature) body["temperature"] = *temperature;
  body["messages"] = json::array({{{"role", "user"}, {"content", std::move(parts)}}});
  return body;
}

}  // namespace vantrel::llm
