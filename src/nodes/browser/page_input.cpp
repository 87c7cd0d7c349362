/*
 * Turns agent requests into DevTools Protocol input commands and page scripts aimed at elements
 * numbered by the last page collection. click_element and input_text first evaluate a script that
 * finds the element by index and reports its position or focus state, then dispatch mouse events
 * or insert text. send_keys splits its argument on whitespace and sends a key-down and key-up pair
 * for each combination. scroll runs a scroll script and reports how far the page moved. Each
 * public function returns an InputOutcome holding either a message or an error.
 */
#include "nodes/browser/page_input.hpp"

#include <cctype>
#include <sstream>
#include <vector>

#include "nodes/browser/page_script.hpp"

namespace vantrel::browser {

namespace {

// One row per named key: the DOM key value, the physical code, the Windows virtual key code, and
// the text the key types (empty for keys that type nothing).
struct KeyDefinition {
  const char* key;
  const char* code;
  int key_code;
  const char* text;  // what the key types, if anything
};

const KeyDefinition kKeys[] = {
    {"Enter", "Enter", 13, "\r"},       {"Tab", "Tab", 9, ""},
    {"Escape", "Escape", 27, ""},       {"Backspace", "Backspace", 8, ""},
    {"Delete", "Delete", 46, ""},       {"ArrowUp", "ArrowUp", 38, ""},
    {"ArrowDown", "ArrowDown", 40, ""}, {"ArrowLeft", "ArrowLeft", 37, ""},
    {"ArrowRight", "ArrowRight", 39, ""}, {"Home", "Home", 36, ""},
    {"End", "End", 35, ""},             {"PageUp", "PageUp", 33, ""},
    {"PageDown", "PageDown", 34, ""},   {" ", "Space", 32, " "},
};

// Takes the name by value so it can lowercase it; "Ctrl", "CTRL" and "ctrl" all give the same bit.
// The bits are disjoint, so several modifiers combine with |. An unknown name gives 0, which
// press() treats as an error.
int modifier_bit(std::string name) {
  for (auto& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (name == "alt") return 1;
  if (name == "control" || name == "ctrl") return 2;
  if (name == "meta" || name == "command" || name == "cmd") return 4;
  if (name == "shift") return 8;
  return 0;
}

// Editing shortcuts need the command spelled out: key events alone do not trigger them.
const char* editing_command(int modifiers, char key) {
  // Only a lone Control or a lone Meta qualifies. Control+Shift+z gives 2|8 = 10, so it gets no
  // command.
  if (modifiers != 2 && modifiers != 4) return nullptr;
  switch (std::tolower(static_cast<unsigned char>(key))) {
    case 'a': return "selectAll";
    case 'c': return "copy";
    case 'v': return "paste";
    case 'x': return "cut";
    case 'z': return "undo";
    default: return nullptr;
  }
}

// "missing" and "stale" come from the element-finding prelude. They mean the index has no element,
// or the element has left the document. Any other kind, such as the select script's "no option"
// text, is shown as it stands.
std::string element_error(const json& value, int index) {
  const std::string kind = value.value("error", std::string());
  if (kind == "missing" || kind == "stale") {
    return "Element " + std::to_string(index) +
           " is not on the page any more (the page changed since it was numbered); look at the "
           "current state and use its numbers";
  }
  return "Element " + std::to_string(index) + ": " + kind;
}

std::optional<std::string> mouse_click(BrowserSession& browser, double x, double y) {
  // Sends move, press and release at the same point in that order, stopping at the first command
  // that fails. Only press and release carry the left button and a click count.
  for (const char* type : {"mouseMoved", "mousePressed", "mouseReleased"}) {
    json params = {{"type", type}, {"x", x}, {"y", y}};
    if (std::string(type) != "mouseMoved") {
      params["button"] = "left";
      params["clickCount"] = 1;
    }
    CdpReply reply = browser.page_command("Input.dispatchMouseEvent", params);
    if (!reply.ok()) return reply.error;
  }
  return std::nullopt;
}

std::optional<std::string> press(BrowserSession& browser, const std::string& combination) {
  int modifiers = 0;
  std::string key = combination;
  size_t plus;
  // Each pass peels off one "modifier+" prefix. The size and position checks leave a trailing or
  // lone "+" as the key. For example, "Control++" gives modifier Control with key "+", and "+"
  // alone is the key "+".
  while (key.size() > 1 && (plus = key.find('+')) != std::string::npos && plus + 1 < key.size()) {
    const int bit = modifier_bit(key.substr(0, plus));
    if (bit == 0) return "unknown modifier in \"" + combination + "\"";
    modifiers |= bit;
    key.erase(0, plus + 1);
  }
  json down = {{"modifiers", modifiers}};
  std::string text;
  const KeyDefinition* known = nullptr;
  for (const auto& definition : kKeys) {
    // "Space" is also accepted as a name for the space-bar row, whose key value is " ".
    if (key == definition.key || (key == "Space" && std::string(definition.key) == " ")) {
      known = &definition;
    }
  }
  if (known) {
    down["key"] = known->key;
    down["code"] = known->code;
    down["windowsVirtualKeyCode"] = known->key_code;
    text = known->text;
  } else if (key.size() == 1) {
    const char c = key[0];
    down["key"] = key;
    // A letter gets a KeyA-style code and its uppercase letter as the virtual key code; a digit
    // gets a Digit code. Any other single character sends only its key value.
    if (std::isalpha(static_cast<unsigned char>(c))) {
      down["code"] = std::string("Key") + static_cast<char>(std::toupper(c));
      down["windowsVirtualKeyCode"] = std::toupper(c);
    } else if (std::isdigit(static_cast<unsigned char>(c))) {
      down["code"] = std::string("Digit") + c;
      down["windowsVirtualKeyCode"] = static_cast<int>(c);
    }
    // Text is attached only when no modifier other than Shift is held. So "Control+a" dispatches a
    // raw key down without typing an "a".
    if ((modifiers & ~8) == 0) text = key;
  } else {
    return "unknown key \"" + key + "\"";
  }
  if (const char* command = key.size() == 1 ? editing_command(modifiers, key[0]) : nullptr) {
    down["commands"] = json::array({command});
  }
  // rawKeyDown is used when the key types nothing, and keyDown when it carries text.
  down["type"] = text.empty() ? "rawKeyDown" : "keyDown";
  if (!text.empty()) down["text"] = text;
  CdpReply reply = browser.page_command("Input.dispatchKeyEvent", down);
  if (!reply.ok()) return reply.error;
  // keyUp keeps the key and modifier fields but drops text and commands, so the character and the
  // editing command each happen only once.
  json up = down;
  up["type"] = "keyUp";
  up.erase("text");
  up.erase("commands");
  reply = browser.page_command("Input.dispatchKeyEvent", up);
  if (!reply.ok()) return reply.error;
  return std::nullopt;
}

}  // namespace

InputOutcome click_element(BrowserSession& browser, int index) {
  EvalResult point = browser.evaluate(click_point_expression(index));
  if (!point.ok()) return {"", "Cannot click element " + std::to_string(index) + ": " + point.error};
  if (!point.value.is_object() || point.value.contains("error")) {
    return {"", element_error(point.value, index)};
  }
  std::string what = "element " + std::to_string(index) + " <" +
                     point.value.value("tag", std::string()) + ">";
  const std::string description = point.value.value("description", std::string());
  if (!description.empty()) what += " \"" + description + "\"";
  // The coverage flag comes from the click-point script's hit test at the element's centre.
  if (point.value.value("covered", false)) {
    // Something lies over it; a real click would land on that instead.
    EvalResult clicked = browser.evaluate(script_click_expression(index));
    if (!clicked.ok()) return {"", "Cannot click " + what + ": " + clicked.error};
    return {"Clicked " + what + " (it was covered, so through the page's script)", ""};
  }
  // The script already returns top-level page coordinates, with frame offsets added. That lets one
  // event sequence reach elements inside same-origin frames.
  if (auto failed = mouse_click(browser, point.value.value("x", 0.0), point.value.value("y", 0.0))) {
    return {"", "Cannot click " + what + ": " + *failed};
  }
  return {"Clicked " + what, ""};
}

InputOutcome input_text(BrowserSession& browser, int index, const std::string& text) {
  EvalResult focused = browser.evaluate(focus_for_input_expression(index, text));
  if (!focused.ok()) {
    return {"", "Cannot type into element " + std::to_string(index) + ": " + focused.error};
  }
  if (!focused.value.is_object() || focused.value.contains("error")) {
    return {"", element_error(focused.value, index)};
  }
  // A <select> is handled entirely by the script, so no text is inserted for it.
  if (focused.value.value("selected", false)) {
    return {"Selected \"" + text + "\" in element " + std::to_string(index), ""};
  }
  if (!focused.value.value("focused", false)) {
    return {"", "Element " + std::to_string(index) + " does not take text input"};
  }
  // Inserted text replaces the selection the focus script made, so the previous content is
  // overwritten rather than appended to.
  CdpReply reply = browser.page_command("Input.insertText", {{"text", text}});
  if (!reply.ok()) return {"", "Typing failed: " + reply.error};
  return {"Typed \"" + text + "\" into element " + std::to_string(index), ""};
}

InputOutcome send_keys(BrowserSession& browser, const std::string& keys) {
  std::istringstream words(keys);
  std::string combination;
  std::vector<std::string> sent;
  // Stops at the first combination that fails, by which point earlier keys have already been
  // delivered. Example: "Tab Foo" presses Tab and then fails with unknown key "Foo".
  while (words >> combination) {
    if (auto failed = press(browser, combination)) return {"", "Cannot send keys: " + *failed};
    sent.push_back(combination);
  }
  // Blank or whitespace-only input gives an error rather than an empty success.
  if (sent.empty()) return {"", "No keys given"};
  return {"Sent keys: " + keys, ""};
}

InputOutcome scroll(BrowserSession& browser, bool down, int pixels) {
  EvalResult moved = browser.evaluate(scroll_expression(down, pixels));
  if (!moved.ok()) return {"", "Cannot scroll: " + moved.error};
  // moved is signed and negative when scrolling up, which is why the message uses its absolute
  // value.
  const int by = moved.value.value("moved", 0);
  // A scroll that moves nothing is reported as a message, not as an error.
  if (by == 0) return {std::string("The page did not move (already at the ") +
                           (down ? "bottom" : "top") + ")", ""};
  return {"Scrolled " + std::string(down ? "down" : "up") + " by " + std::to_string(std::abs(by)) +
              " pixels",
          ""};
}

}  // namespace vantrel::browser
