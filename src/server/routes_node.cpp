/*
 * Registers the node routes, which pass request bodies to the primary node and the node service
 * held in NodeApi and answer with their results. Processing appends each call's node id and status
 * to the recent-requests log, and registration builds an OpenAI chat model from the body for the
 * primary node. The extended route answers 202 at once; a background task writes an in-progress
 * note, calls the node service, then writes the result as a second note when there is an event id.
 * Each route turns an exception into a 500 carrying its message.
 */
#include "server/routes_node.hpp"

#include <cmath>
#include <stdexcept>

#include "core/environment.hpp"
#include "core/log.hpp"
#include "core/timestamp.hpp"
#include "llm/model_config.hpp"
#include "server/json_body.hpp"

namespace vantrel {

const char* const kExtendedAcceptedMessage =
    "\n        Your request has been sent to the node agent.\n"
    "        A note will be created once the node agent has completed the task. \n"
    "        This note will contain the results and status of the task.\n        ";

namespace {

auto logger() { return get_logger("app"); }

// An empty array does not count as empty.
bool is_empty(const json& body) { return body.is_null() || (body.is_object() && body.empty()); }

bool has(const json& body, const char* key) { return body.is_object() && body.contains(key); }

// A missing key becomes null, which the extended route echoes back as null.
json member_or_null(const json& body, const char* key) { return has(body, key) ? body[key] : json(); }

// Text to whole number: decimal text, or a JSON number cut to its whole part.
long long to_integer(const json& value) {
  if (value.is_number_integer() || value.is_number_unsigned()) return value.get<long long>();
  if (value.is_number_float()) return static_cast<long long>(std::trunc(value.get<double>()));
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    std::string text = value.get<std::string>();
    auto b = text.find_first_not_of(" \t\r\n");
    auto e = text.find_last_not_of(" \t\r\n");
    // Refusing all-blank text here keeps digits[0] below from reading an empty string.
    if (b == std::string::npos) throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    std::string digits = text.substr(b, e - b + 1);
    // A lone "+" or "-" leaves i at the end and is refused below.
    std::size_t i = (digits[0] == '+' || digits[0] == '-') ? 1 : 0;
    if (i == digits.size() || digits.find_first_not_of("0123456789_", i) != std::string::npos ||
        digits.find("__") != std::string::npos || digits.back() == '_' || digits[i] == '_')
      throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    digits.erase(std::remove(digits.begin(), digits.end(), '_'), digits.end());
    try {
      return std::stoll(digits);
    } catch (const std::exception&) {
      // Text beyond the range of long long is reported the same way as malformed text.
      throw std::invalid_argument("invalid literal for int() with base 10: '" + text + "'");
    }
  }
  // null is named "NoneType"; arrays and objects by their JSON type name.
  throw std::invalid_argument(std::string("int() argument must be a string or a number, not '") +
                              (value.is_null() ? "NoneType" : value.type_name()) + "'");
}

std::string text_form(const json& value) {
  // A missing task id reads "Task None in progress" in the first note.
  if (value.is_null()) return "None";
  return value.is_string() ? value.get<std::string>() : dump_json(value);
}

std::string note_text(const json& result) {
  // The first of these keys whose value json_truthy accepts supplies the note; when none does, the
  // whole result is dumped.
  for (const char* key : {"response", "message", "result"}) {
    if (has(result, key)) {
      if (json_truthy(result[key])) return text_form(result[key]);
    }
  }
  return dump_json(result);
}

void extended_work(NodeApi api, json node_id, json prompt, json person_id, json task_id, json event_id) {
  try {
    // Sent before the node call so progress shows while it works; its result is ignored, and the
    // ids are passed as received, unlike the final note's.
    api.create_node_note(event_id,
                         "Task " + text_form(task_id) +
                             " in progress. Node agent is still processing your request. A new note with the "
                             "results will be created once the task is completed.",
                         task_id, person_id);
    std::optional<std::string> person;
    // A numeric person id is passed as its dump, and null passes no person.
    if (person_id.is_string()) person = person_id.get<std::string>();
    else if (!person_id.is_null()) person = dump_json(person_id);
    json result = api.node_service.use_node(node_id, prompt, person);
    std::string text = note_text(result);
    // No final note without an event id or with empty text.
    if (event_id.is_null() || text.empty()) return;
    try {
      long long event = to_integer(event_id);
      // Conversion failures are caught below as an invalid format, and no note is written.
      json task = task_id.is_null() ? json() : json(to_integer(task_id));
      if (api.create_node_note(event, text, task, person_id)) {
        logger()->info("✅ Created node note for event {}", event);
      } else {
        logger()->warn("⚠️ Failed to create node note for event {}", event);
      }
    } catch (const std::invalid_argument& e) {
      logger()->error("❌ Invalid event_id or task_id format: {}", e.what());
    } catch (const std::exception& e) {
      logger()->error("❌ Error creating node note: {}", e.what());
    }
  } catch (const std::exception& e) {
    // Keeps a failing node call from escaping the background task.
    logger()->error("Error using node in extended thread: {}", e.what());
  }
}

}  // namespace

void register_node_routes(WebApp& app, NodeApi api) {
  auto& server = app.server();

  // NodeApi holds references, so the objects it names must outlive the server.
  server.Get("/api/node/recent-requests", [&app, api](const httplib::Request&, httplib::Response& res) {
    app.json_response(res, {{"requests", api.recent_requests.snapshot()}});
  });

  server.Get("/api/node/status", [&app, api](const httplib::Request&, httplib::Response& res) {
    app.json_response(res, api.primary.get_status());
  });

  server.Post("/api/node/process", [&app, api](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (is_empty(body)) return app.json_response(res, error_body("No request data provided"), 400);
      json result = api.primary.process_request(body);
      // Results lacking these keys are logged as node "default" with status "error".
      json node_id = has(result, "node_id") ? result["node_id"] : json("default");
      json status = has(result, "status") ? result["status"] : json("error");
      api.recent_requests.append(
          {{"timestamp", iso_local_now()}, {"node_id", node_id}, {"status", status}, {"request_type", "Text Generation"}});
      app.json_response(res, result);
    } catch (const std::exception& e) {
      logger()->error("Error processing request: {}", e.what());
      app.json_response(res, error_body(std::string("Error processing request: ") + e.what()), 500);
    }
  });

  server.Post("/api/node/register", [&app, api](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (is_empty(body) || !has(body, "node_id")) return app.json_response(res, error_body("Node ID is required"), 400);
      const json& id = body["node_id"];
      // A non-text id is dumped, so 5 registers as "5".
      std::string node_id = id.is_string() ? id.get<std::string>() : dump_json(id);
      // Defaults apply only to missing keys; an explicit null fails the checks below and answers
      // 500, not 400.
      json model_name = body.value("model_name", json("gpt-3.5-turbo"));
      json temperature = body.value("temperature", json(0.7));
      if (!model_name.is_string()) throw std::invalid_argument("model_name must be text");
      if (!temperature.is_number()) throw std::invalid_argument("temperature must be a number");
      llm::ModelConfig config;
      config.provider = "openai";
      config.model = model_name.get<std::string>();
      config.temperature = temperature.get<double>();
      // An unset key is passed as empty text, and make_chat_model decides whether that is
      // accepted.
      config.api_key = environment().get_or("OPENAI_API_KEY", "");
      auto made = llm::make_chat_model(config);
      if (!made.ok()) throw std::runtime_error(made.error);
      app.json_response(res, api.primary.register_node(node_id, made.model));
    } catch (const std::exception& e) {
      logger()->error("Error registering node: {}", e.what());
      app.json_response(res, error_body(std::string("Error registering node: ") + e.what()), 500);
    }
  });

  server.Post("/api/node/use_node", [&app, api](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (is_empty(body) || !has(body, "node_referenced_id") || !has(body, "prompt"))
        return app.json_response(res, error_body("Node ID and prompt are required"), 400);
      // The person comes from PERSON_ID, which a sign-in stores in the process environment.
      auto person = environment().get("PERSON_ID");
      app.json_response(res, api.node_service.use_node(body["node_referenced_id"], body["prompt"], person));
    } catch (const std::exception& e) {
      logger()->error("Error using node: {}", e.what());
      app.json_response(res, error_body(std::string("Error using node: ") + e.what()), 500);
    }
  });

  server.Post("/api/node/use_node/extended", [&app, api](const httplib::Request& req, httplib::Response& res) {
    try {
      json body = read_json_body(req);
      if (is_empty(body) || !has(body, "node_referenced_id") || !has(body, "prompt"))
        return app.json_response(res, error_body("Node ID and prompt are required"), 400);
      json node_id = body["node_referenced_id"];
      json person_id = member_or_null(body, "person_id");
      json task_id = member_or_null(body, "task_id");
      json event_id = member_or_null(body, "event_id");
      // Values are copied into the task because the request is gone once the handler returns.
      app.background().spawn([api, node_id, prompt = body["prompt"], person_id, task_id, event_id] {
        extended_work(api, node_id, prompt, person_id, task_id, event_id);
      });
      app.json_response(res,
                        {{"status", "success"},
                         {"message", kExtendedAcceptedMessage},
                         {"node_id", node_id},
                         {"person_id", person_id},
                         {"task_id", task_id},
                         {"event_id", event_id}},
                        202);
    } catch (const std::exception& e) {
      logger()->error("Error initiating extended node service call: {}", e.what());
      app.json_response(res, error_body(std::string("Error initiating extended node service call: ") + e.what()), 500);
    }
  });
}

}  // namespace vantrel
