/*
 * Keeps a name-sorted table of functions the page may call, builds the script that puts one stub
 * per name under window.vantrel, and turns one incoming JSON call message into a BridgeReply. Each
 * stub posts {name, args} through the handler expression given to script(), and dispatch() catches
 * what the called function throws.
 */
#include "desktop/page_bridge.hpp"

#include <exception>

namespace vantrel::desktop {

const char* const kNoTextSelectionCss =
    "* { -webkit-user-select: none; user-select: none; }\n"
    "input, textarea, [contenteditable], [contenteditable] * "
    "{ -webkit-user-select: text; user-select: text; }\n";

void PageBridge::expose(const std::string& name, Window::ExposedFunction fn) {
  // Assignment rather than insertion, so exposing a name again replaces the earlier function.
  functions_[name] = std::move(fn);
}

std::vector<std::string> PageBridge::names() const {
  std::vector<std::string> out;
  for (const auto& entry : functions_) out.push_back(entry.first);
  return out;
}

std::string PageBridge::script(const std::string& handler_expr) const {
  // Names travel as JSON strings so no name can break out of the script.
  std::string names_json = dump_json(json(names()));
  // Existing members of window.vantrel are kept and only the stubs for current names are
  // reassigned, so running the script again on a loaded page is harmless.
  return "(function () {\n"
         "  var api = window.vantrel || {};\n"
         "  " + names_json + ".forEach(function (name) {\n"
         "    api[name] = function () {\n"
         "      var args = Array.prototype.slice.call(arguments);\n"
         "      return " + handler_expr + ".postMessage({name: name, args: args});\n"
         "    };\n"
         "  });\n"
         "  window.vantrel = api;\n"
         "})();\n";
}

BridgeReply PageBridge::dispatch(const std::string& message_json) const {
  BridgeReply reply;
  json message = parse_json_or_discarded(message_json);
  if (message.is_discarded() || !message.is_object() || !message.contains("name") ||
      !message["name"].is_string()) {
    reply.error = "malformed bridge message";
    return reply;
  }
  const std::string name = message["name"].get<std::string>();
  auto it = functions_.find(name);
  if (it == functions_.end()) {
    reply.error = "no exposed function named " + name;
    return reply;
  }
  // A missing or non-array "args" becomes an empty array, so {"name": "ping"} alone still makes a
  // call.
  json args = message.contains("args") && message["args"].is_array() ? message["args"]
                                                                       : json::array();
  try {
    reply.value = it->second(args);
    reply.ok = true;
  } catch (const std::exception& e) {
    reply.error = e.what();
  } catch (...) {
    reply.error = "exposed function " + name + " failed";
  }
  return reply;
}

}  // namespace vantrel::desktop
