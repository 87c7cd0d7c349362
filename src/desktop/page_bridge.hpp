#pragma once
// The platform-neutral half of the page bridge: the table of exposed functions, the script
// that defines `window.vantrel` in the page, and the dispatch of one call message.
// A platform window only carries messages {"name": ..., "args": [...]} from its message
// handler (named kBridgeHandlerName) to dispatch() and the answer back to the page.
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "desktop/window.hpp"

namespace vantrel::desktop {

inline constexpr const char* kBridgeHandlerName = "vantrel";

// Style sheet that turns text selection off everywhere except in editable fields.
extern const char* const kNoTextSelectionCss;

struct BridgeReply {
  bool ok = false;
  json value;         // when ok
  std::string error;  // when !ok
};

class PageBridge {
 public:
  void expose(const std::string& name, Window::ExposedFunction fn);
  std::vector<std::string> names() const;

  // Script that (re)defines window.vantrel.<name> for every exposed name; safe to run again
  // in a page that already has some of them. `handler_expr` is the page-side expression of
  // the reply-capable message handler.
  std::string script(const std::string& handler_expr) const;

  // Runs the function a message names. Never throws: failures come back as !ok.
  BridgeReply dispatch(const std::string& message_json) const;

 private:
  std::map<std::string, Window::ExposedFunction> functions_;
};

}  // namespace vantrel::desktop
