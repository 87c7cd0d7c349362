/*
 * Turns a Tidewright recording into a runnable pyautogui Python script. read_json_file loads
 * recording.json from the drive, checks that each event has a text action, and drops release and
 * prompt events. convert_to_pyautogui_script then writes, for each event, a sleep built from the
 * gap between its time and the previous event's, followed by the event's mouse, key, scroll or
 * screenshot calls, to action_script.py on the same drive. If the script is complete it is also
 * echoed to the stream. Values pasted into the script are checked to be numbers or escaped as
 * Python literals. run_converter chains the two steps and turns failure into exit code 1.
 */
#include "skills/converter.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iostream>
#include <string_view>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "skills/tidewright_store.hpp"

namespace vantrel {
namespace fs = std::filesystem;

namespace {

// Every script starts with this banner and these imports, before any event lines.
constexpr std::string_view kHeader =
    "print('Tidewright is active! Please do not use the mouse or keyboard until all processes have completed!')\n"
    "import time\n"
    "import pyautogui\n\n";

// Stops the conversion at the event in hand; the message says which event and why.
struct EventFault {
  // Not derived from std::exception; only convert_to_pyautogui_script catches it, turning it into
  // the result's error text.
  std::string message;
};

// One read into a buffer of the file's size: recordings run to megabytes.
bool read_whole_file(const fs::path& path, std::string& out) {
  // If the size cannot be found, falls back to read_file. gcount trims the buffer when fewer bytes
  // arrive than the size promised.
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::error_code ec;
  const auto size = fs::file_size(path, ec);
  if (ec) return read_file(path, out);
  out.resize(size);
  in.read(out.data(), static_cast<std::streamsize>(size));
  out.resize(static_cast<std::size_t>(in.gcount()));
  return !in.bad();
}

bool contains(std::string_view text, std::string_view part) { return text.find(part) != std::string_view::npos; }

std::string event_label(std::size_t position, std::string_view action) {
  return "event " + std::to_string(position) + " (" + std::string(action) + ")";
}

// A missing member stops the conversion with text such as "event 3 (clicked) has no `button`".
const json& member(const json& event, const char* name, std::size_t position, std::string_view action) {
  auto it = event.find(name);
  if (it == event.end()) throw EventFault{event_label(position, action) + " has no `" + name + "`"};
  return *it;
}

// A member that goes into the script as a number: anything else would be pasted into code.
const json& number_member(const json& event, const char* name, std::size_t position, std::string_view action) {
  const json& value = member(event, name, position, action);
  if (!value.is_number())
    throw EventFault{event_label(position, action) + ": `" + name + "` must be a number, not " + value.type_name()};
  return value;
}

template <typename Int>
void append_integer(Int value, std::string& out) {
  // 24 characters hold the 20 digits of the largest uint64 and the sign of the smallest int64.
  char buffer[24];
  auto end = std::to_chars(buffer, buffer + sizeof buffer, value).ptr;
  out.append(buffer, end);
}

// Numbers as stored: integers in full, other numbers in the shortest form that reads back to
// the same double (the form Python prints, "100.0" and "1e+16" included).
// Doubles through the JSON writer's own shortest round-trip formatting (the serializer's
// to_chars, without a serializer per number); every double here is finite.
void append_double(double value, std::string& out) {
  char buffer[64];
  char* end = nlohmann::detail::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, end);
}

void append_number(const json& value, std::string& out) {
  if (value.is_number_unsigned()) append_integer(value.get<std::uint64_t>(), out);
  else if (value.is_number_integer()) append_integer(value.get<std::int64_t>(), out);
  else append_double(value.get<double>(), out);
}

// Only called on values already checked to be numbers; signed integers go through the int64
// branch.
bool is_zero(const json& value) {
  if (value.is_number_float()) return value.get<double>() == 0.0;
  if (value.is_number_unsigned()) return value.get<std::uint64_t>() == 0;
  return value.get<std::int64_t>() == 0;
}

// Seconds from `earlier` to `later`; integer times are subtracted exactly before scaling.
double time_gap(const json& earlier, const json& later) {
  if (!earlier.is_number_float() && !later.is_number_float()) {
    auto as_wide = [](const json& v) -> __int128 {
      return v.is_number_unsigned() ? static_cast<__int128>(v.get<std::uint64_t>())
                                    : static_cast<__int128>(v.get<std::int64_t>());
    };
    return static_cast<double>(as_wide(later) - as_wide(earlier));
  }
  return later.get<double>() - earlier.get<double>();
}

void append_pause(const json& events, std::size_t position, std::string_view action, std::string& out) {
  // The first event has no predecessor and always waits one second.
  if (position == 0) {
    out += "time.sleep(1)\n\n";
    return;
  }
  const json& previous = events[position - 1];
  // The previous event already passed the action check, in the conversion loop or in
  // read_json_file, so its action is known to be text.
  const std::string& previous_action = previous["action"].get_ref<const std::string&>();
  const json& earlier = number_member(previous, "_time", position - 1, previous_action);
  const json& later = number_member(events[position], "_time", position, action);
  // Gaps are stretched by ten percent. For example, times 10 and 12 give 2 × 1.1, and the script
  // reads "time.sleep(2.2)".
  double pause = time_gap(earlier, later) * 1.1;
  // A gap so large that scaling overflows to infinity cannot be written as a Python number, so it
  // is a fault.
  if (!std::isfinite(pause)) throw EventFault{event_label(position, action) + ": the pause is out of range"};
  // Equal or out-of-order times would give a zero or negative sleep, so they get a 0.1-second
  // pause.
  if (pause <= 0) pause = 0.1;
  out += "time.sleep(";
  append_double(pause, out);
  out += ")\n\n";
}

// Writes an absolute move to the event's x and y, both of which must be numbers.
void append_move(const json& event, std::size_t position, std::string_view action, std::string& out) {
  const json& x = number_member(event, "x", position, action);
  const json& y = number_member(event, "y", position, action);
  out += "pyautogui.moveTo(";
  append_number(x, out);
  out += ", ";
  append_number(y, out);
  out += ")\n";
}

void append_position_arguments(const json& x, const json& y, std::string& out) {
  out += ", x=";
  append_number(x, out);
  out += ", y=";
  append_number(y, out);
  out += ")\n";
}

// The vertical steps times 100: an integer stays exact however large it is.
void append_scroll_amount(const json& steps, std::string& out) {
  if (steps.is_number_float()) return append_double(steps.get<double>() * 100, out);
  if (is_zero(steps)) {
    out += '0';
    return;
  }
  append_number(steps, out);
  out += "00";
}

void append_actions(const json& event, std::size_t position, std::string_view action, std::string& out) {
  if (action == "pressed_key") {
    const json& key = member(event, "key", position, action);
    if (!key.is_string())
      throw EventFault{event_label(position, action) + ": `key` must be text, not " + std::string(key.type_name())};
    std::string name = key.get<std::string>();
    // Removes every "Key." prefix, so "Key.cmd" becomes "cmd" and then "win" through map_key_name.
    for (std::size_t at; (at = name.find("Key.")) != std::string::npos;) name.erase(at, 4);
    out += "pyautogui.press(";
    out += python_string_literal(map_key_name(name));
    out += ")\n";
  } else if (action == "clicked" || action == "unclicked") {
    const json& button = member(event, "button", position, action);
    append_move(event, position, action, out);
    // Any value other than the text "Button.right" produces a left-button call.
    const bool right = button.is_string() && button.get_ref<const std::string&>() == "Button.right";
    out += action == "clicked" ? "pyautogui.mouseDown(" : "pyautogui.mouseUp(";
    out += right ? "button='right')\n" : ")\n";
  } else if (action == "scroll") {
    const json& horizontal = number_member(event, "horizontal_direction", position, action);
    const json& x = number_member(event, "x", position, action);
    const json& y = number_member(event, "y", position, action);
    // A nonzero horizontal amount wins, and it is written unscaled; in that case the vertical
    // direction is not read and need not be present.
    if (!is_zero(horizontal)) {
      out += "pyautogui.hscroll(";
      append_number(horizontal, out);
    } else {
      const json& vertical = number_member(event, "vertical_direction", position, action);
      out += "pyautogui.scroll(";
      append_scroll_amount(vertical, out);
    }
    append_position_arguments(x, y, out);
  } else if (action == "screenshot") {
    // Saves to a fixed path relative to the directory the script is run from.
    out += "im = pyautogui.screenshot()\n";
    out += "im.save('vdrive/my_screenshot.png')\n";
  }
}

}  // namespace

// Renames recorded key names to pyautogui names; unknown names pass through unchanged.
std::string_view map_key_name(std::string_view name) {
  if (name == "cmd") return "win";
  if (name == "alt_l" || name == "alt_r") return "alt";
  if (name == "ctrl_l" || name == "ctrl_r") return "ctrl";
  return name;
}

// Single-quoted Python literal. Backslash, quote and control characters are escaped; for example,
// it's becomes 'it\'s' and byte 0x1B becomes \x1b. Bytes from 0x80 up are copied unchanged.
std::string python_string_literal(std::string_view text) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(text.size() + 2);
  out += '\'';
  for (unsigned char c : text) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '\'': out += "\\'"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xf];
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '\'';
  return out;
}

// Fails as a whole: one malformed event empties `events` and sets `error`, so callers never get a
// partial list.
KeptEvents read_json_file(const fs::path& drive) {
  KeptEvents result;
  const fs::path file = drive / "recording.json";
  std::string text;
  if (!read_whole_file(file, text)) {
    result.error = "cannot read " + file.string();
    return result;
  }
  json recording = parse_json_or_discarded(text);
  if (recording.is_discarded() || !recording.is_array()) {
    result.error = file.string() + " is not a JSON array";
    return result;
  }
  for (std::size_t i = 0; i < recording.size(); ++i) {
    json& event = recording[i];
    auto action = event.is_object() ? event.find("action") : event.end();
    if (!event.is_object() || action == event.end() || !action->is_string()) {
      result.error = file.string() + ": event " + std::to_string(i) + " is not an object with a text `action`";
      result.events = json::array();
      return result;
    }
    const std::string& kind = action->get_ref<const std::string&>();
    // Substring match, so any action containing "released" or "prompt_oracle" is dropped, not just
    // an exact name.
    if (contains(kind, "released") || contains(kind, "prompt_oracle")) continue;
    // Moving is safe because `recording` is local and each event is read once.
    result.events.push_back(std::move(event));
  }
  return result;
}

Conversion convert_to_pyautogui_script(const json& events, const fs::path& drive, std::ostream& out) {
  Conversion result;
  // No events means no file is opened, `written` stays false and nothing is echoed.
  if (events.empty()) return result;
  const fs::path file = drive / "action_script.py";
  // Truncated before conversion starts, so a fault leaves a shorter script rather than the
  // previous one.
  std::ofstream stream(file, std::ios::binary | std::ios::trunc);
  if (!stream) {
    result.error = "cannot write " + file.string();
    return result;
  }
  std::string& script = result.script;
  // Rough estimate of 64 characters per event, to avoid repeated growth on long recordings.
  script.reserve(64 + events.size() * 64);
  script += kHeader;
  try {
    for (std::size_t i = 0; i < events.size(); ++i) {
      const json& event = events[i];
      // Events come from read_json_file, but a caller's own list gets the same check.
      auto action = event.is_object() ? event.find("action") : event.end();
      if (!event.is_object() || action == event.end() || !action->is_string())
        throw EventFault{"event " + std::to_string(i) + " is not an object with a text `action`"};
      const std::string& kind = action->get_ref<const std::string&>();
      append_pause(events, i, kind, script);
      append_actions(event, i, kind, script);
    }
  } catch (const EventFault& fault) {
    result.error = fault.message;
  }
  // On a fault the file keeps what came before the faulty event's action lines.
  stream.write(script.data(), static_cast<std::streamsize>(script.size()));
  stream.close();
  result.written = true;
  // A failed write or close is reported only when no event fault already took the error text.
  if (!stream && result.error.empty()) result.error = "cannot write " + file.string();
  // The script is echoed only when both conversion and writing succeeded.
  if (result.ok()) out << script << '\n';
  return result;
}

// Returns 0 only when reading, converting, writing and flushing `out` all succeed; each failure is
// logged once before returning 1.
int run_converter(std::ostream& out) {
  auto log = get_logger("tidewright_converter");
  TidewrightStore store;
  const fs::path drive = store.get_drive_path();
  KeptEvents kept = read_json_file(drive);
  if (!kept.ok()) {
    log->error("❌ {}", kept.error);
    return 1;
  }
  Conversion conversion = convert_to_pyautogui_script(kept.events, drive, out);
  if (!conversion.ok()) {
    log->error("❌ {}", conversion.error);
    return 1;
  }
  out.flush();
  return out ? 0 : 1;
}

}  // namespace vantrel
