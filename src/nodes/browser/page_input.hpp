#pragma once
// Acting on the page like a person: mouse clicks at an element's centre, typing into an
// element, key presses, scrolling. Elements are the numbers of the last collect_page_state().
#include <string>

#include "nodes/browser/browser_session.hpp"

namespace vantrel::browser {

struct InputOutcome {
  std::string message;  // what was done, for the agent
  std::string error;    // empty on success
  bool ok() const { return error.empty(); }
};

InputOutcome click_element(BrowserSession& browser, int index);
// Replaces the element's content with `text` (a <select> gets that option chosen).
InputOutcome input_text(BrowserSession& browser, int index, const std::string& text);
// Keys separated by blanks, each a key name or one character, with modifiers joined by '+':
// "Enter", "Tab Tab", "Control+a", "Shift+ArrowDown", "x".
InputOutcome send_keys(BrowserSession& browser, const std::string& keys);
InputOutcome scroll(BrowserSession& browser, bool down, int pixels);

}  // namespace vantrel::browser
