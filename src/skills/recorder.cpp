/*
 * Records keyboard and mouse input as a JSON event list and saves it to the drive. A caller looks
 * each key up with the state modifier_state() reports and passes it to key_pressed or
 * key_released. These turn keysyms into "Key.<name>" or typed text through special_key_name and
 * keysym_text, while button_pressed and button_released add clicks, releases and scroll notches,
 * with times from an EventClock. A Recording keeps its held keys, lock bits, per-keycode press
 * names and dropped buttons across calls. It ignores all input once the Ctrl+Shift+F12 press or
 * stop() ends it, after which save_recording writes events() into vdrive/recording.json.
 */
#include "skills/recorder.hpp"

#include <array>
#include <system_error>
#include <utility>

#include "core/atomic_file.hpp"

namespace vantrel::skills {
namespace fs = std::filesystem;

namespace {

// Keysym names of keys that type nothing, and the names the replay side knows them by.
constexpr std::pair<std::string_view, std::string_view> kSpecialKeys[] = {
    {"Alt_L", "alt"},
    {"Meta_L", "alt"},  // Shift+Alt on common layouts
    {"Alt_R", "alt_r"},
    {"Meta_R", "alt_r"},
    {"ISO_Level3_Shift", "alt_gr"},
    {"BackSpace", "backspace"},
    {"Caps_Lock", "caps_lock"},
    {"Super_L", "cmd"},
    {"Super_R", "cmd_r"},
    {"Control_L", "ctrl"},
    {"Control_R", "ctrl_r"},
    {"Delete", "delete"},
    {"KP_Delete", "delete"},
    {"Down", "down"},
    {"KP_Down", "down"},
    {"End", "end"},
    {"KP_End", "end"},
    {"Return", "enter"},
    {"KP_Enter", "enter"},
    {"Escape", "esc"},
    {"Home", "home"},
    {"KP_Home", "home"},
    {"Left", "left"},
    {"KP_Left", "left"},
    {"Next", "page_down"},
    {"KP_Next", "page_down"},
    {"Prior", "page_up"},
    {"KP_Prior", "page_up"},
    {"Right", "right"},
    {"KP_Right", "right"},
    {"Shift_L", "shift"},
    {"Shift_R", "shift_r"},
    {"space", "space"},
    {"Tab", "tab"},
    {"ISO_Left_Tab", "tab"},  // Shift+Tab
    {"Up", "up"},
    {"KP_Up", "up"},
    {"Insert", "insert"},
    {"KP_Insert", "insert"},
    {"Menu", "menu"},
    {"Num_Lock", "num_lock"},
    {"Pause", "pause"},
    {"Print", "print_screen"},
    {"Scroll_Lock", "scroll_lock"},
    {"XF86AudioPlay", "media_play_pause"},
    {"XF86AudioMute", "media_volume_mute"},
    {"XF86AudioLowerVolume", "media_volume_down"},
    {"XF86AudioRaiseVolume", "media_volume_up"},
    {"XF86AudioPrev", "media_previous"},
    {"XF86AudioNext", "media_next"},
    {"F1", "f1"},
    {"F2", "f2"},
    {"F3", "f3"},
    {"F4", "f4"},
    {"F5", "f5"},
    {"F6", "f6"},
    {"F7", "f7"},
    {"F8", "f8"},
    {"F9", "f9"},
    {"F10", "f10"},
};

// Encodes a code point as one to four UTF-8 bytes; for example 0xE9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void append_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Only presses of left or right Ctrl and Shift count, the modifiers of the stop hotkey; a missing
// action or key reads as empty and never matches.
bool is_hotkey_modifier(const json& event) {
  if (event.value("action", "") != "pressed_key") return false;
  std::string key = event.value("key", "");
  return key == "Key.ctrl" || key == "Key.ctrl_r" || key == "Key.shift" || key == "Key.shift_r";
}

}  // namespace

// Scans the table in order, so the first row with this keysym name wins. "F10" matches a table
// row, and "F15" fails the table but passes the digit check and gives "Key.f15".
std::optional<std::string> special_key_name(std::string_view keysym_name) {
  for (const auto& [x_name, name] : kSpecialKeys) {
    if (x_name == keysym_name) return "Key." + std::string(name);
  }
  // F11 to F20 follow the same pattern as the table's F1 to F10.
  if (keysym_name.size() == 3 && keysym_name[0] == 'F' && keysym_name[1] == '1' &&
      keysym_name[2] >= '1' && keysym_name[2] <= '9') {
    return "Key.f1" + std::string(1, keysym_name[2]);
  }
  if (keysym_name == "F20") return "Key.f20";
  return std::nullopt;
}

// Keysyms outside these ranges and cases, such as 0x7F to 0x9F, type nothing and give an empty
// text; keypad 0xFFB7, for example, gives "7".
std::string keysym_text(std::uint32_t keysym) {
  std::uint32_t cp = 0;
  if ((keysym >= 0x20 && keysym <= 0x7E) || (keysym >= 0xA0 && keysym <= 0xFF)) {
    cp = keysym;  // Latin-1 keysyms are their own code points
  } else if (keysym >= 0x01000100 && keysym <= 0x0110FFFF) {
    cp = keysym - 0x01000000;  // the Unicode keysym range
  } else if (keysym >= 0xFFB0 && keysym <= 0xFFB9) {
    cp = '0' + (keysym - 0xFFB0);  // keypad digits
  } else {
    switch (keysym) {
      case 0xFFAA: cp = '*'; break;
      case 0xFFAB: cp = '+'; break;
      case 0xFFAC: cp = ','; break;
      case 0xFFAD: cp = '-'; break;
      case 0xFFAE: cp = '.'; break;
      case 0xFFAF: cp = '/'; break;
      case 0xFFBD: cp = '='; break;
      default: return {};
    }
  }
  std::string out;
  append_utf8(out, cp);
  return out;
}

// The first stamp only anchors the clock and returns origin_. Each later step is measured from the
// previous stamp and added to last_. With a previous stamp of 1000, a stamp of 1500 adds 0.5 s.
// After the counter wraps from 0xFFFFFF00 to 0x100, the unsigned difference 0x200 adds 0.512 s. A
// stamp of 1990 after 2000 casts to -10 and moves back 0.01 s.
double EventClock::seconds(std::uint32_t server_ms) {
  if (!first_ms_) {
    first_ms_ = server_ms;
    last_ms_ = server_ms;
    last_ = origin_;
    return last_;
  }
  // Signed step: a wrap of the 32-bit counter still moves forward, a stamp a little out of
  // order moves back rather than jumping 49 days ahead.
  auto step = static_cast<std::int32_t>(server_ms - last_ms_);
  last_ms_ = server_ms;
  last_ += step / 1000.0;
  return last_;
}

unsigned Recording::modifier_state() const {
  // Only the two lock bits are taken from locked_; Shift comes from the keys held now, and Ctrl is
  // never reported.
  unsigned state = locked_ & (kLockMask | kNumLockMask);
  if (held("Shift_L") || held("Shift_R")) state |= kShiftMask;
  return state;
}

// The name under the current modifiers is tried first, so Shift+Tab's ISO_Left_Tab records as
// "Key.tab". The typed character comes next, so Shift+a gives "A". The base keysym's special name
// is the last resort.
std::optional<std::string> Recording::recorded_key(const KeyInput& key) const {
  if (auto name = special_key_name(key.name)) return name;
  std::string text = keysym_text(key.keysym);
  if (!text.empty()) return text;
  return special_key_name(key.base_name);
}

void Recording::key_pressed(const KeyInput& key, double time) {
  if (stopped_) return;
  // held_ is updated before the hotkey test, so the F12 press sees Ctrl and Shift that are still
  // down. The lock bits flip on presses only.
  held_.insert(key.base_name);
  if (key.base_name == "Caps_Lock") locked_ ^= kLockMask;
  if (key.base_name == "Num_Lock") locked_ ^= kNumLockMask;

  if (key.base_name == "F12" && (held("Control_L") || held("Control_R")) &&
      (held("Shift_L") || held("Shift_R"))) {
    // The hotkey's own modifier presses came just before it; they are not part of the task.
    while (!events_.empty() && is_hotkey_modifier(events_.back())) events_.erase(events_.size() - 1);
    stopped_ = true;
    return;
  }

  auto recorded = recorded_key(key);
  if (!recorded) return;  // dead keys and the like: nothing a replay could press
  // The name is kept per keycode, so a release after Shift went up still reports "A". A repeated
  // press of the same keycode overwrites the entry.
  pressed_keys_[key.keycode] = *recorded;
  events_.push_back(json{{"action", "pressed_key"}, {"key", *recorded}, {"_time", time}});
}

void Recording::key_released(const KeyInput& key, double time) {
  if (stopped_) return;
  held_.erase(key.base_name);
  // A release names the key its press named, whatever the modifiers did in between.
  std::optional<std::string> recorded;
  if (auto it = pressed_keys_.find(key.keycode); it != pressed_keys_.end()) {
    recorded = it->second;
    pressed_keys_.erase(it);
  } else {
    // A key whose press was not seen, such as one held down when recording began, is named from
    // its own lookup.
    recorded = recorded_key(key);
  }
  if (!recorded) return;
  events_.push_back(json{{"action", "released_key"}, {"key", *recorded}, {"_time", time}});
}

void Recording::button_pressed(int button, int x, int y, double time) {
  if (stopped_) return;
  // The button is remembered so its release is dropped too, even when it happens outside the area.
  if (excluded_ && excluded_->contains(x, y)) {
    dropped_buttons_.insert(button);
    return;
  }
  if (button >= 1 && button <= 3) {
    static constexpr std::array<const char*, 3> names{"Button.left", "Button.middle", "Button.right"};
    events_.push_back(json{{"action", "clicked"}, {"x", x}, {"y", y},
                           {"button", names[static_cast<std::size_t>(button - 1)]}, {"_time", time}});
  } else if (button >= 4 && button <= 7) {
    // Wheel notches arrive as presses of buttons 4 (up), 5 (down), 6 (left) and 7 (right).
    int horizontal = button == 6 ? -1 : button == 7 ? 1 : 0;
    // Button 4 gives vertical 1 and 5 gives -1; button 6 gives horizontal -1 and 7 gives 1.
    int vertical = button == 4 ? 1 : button == 5 ? -1 : 0;
    events_.push_back(json{{"action", "scroll"}, {"x", x}, {"y", y},
                           {"horizontal_direction", horizontal},
                           {"vertical_direction", vertical}, {"_time", time}});
  }
  // Buttons 8 and up (back, forward) are not kept: a replay would press the left button.
}

void Recording::button_released(int button, int x, int y, double time) {
  if (stopped_) return;
  // erase returns 1 for a press that was dropped, which also forgets it. Wheel and higher buttons
  // write no release.
  if (dropped_buttons_.erase(button) > 0) return;
  if (button < 1 || button > 3) return;
  static constexpr std::array<const char*, 3> names{"Button.left", "Button.middle", "Button.right"};
  events_.push_back(json{{"action", "unclicked"}, {"x", x}, {"y", y},
                         {"button", names[static_cast<std::size_t>(button - 1)]}, {"_time", time}});
}

std::string save_recording(const fs::path& working_dir, const json& events) {
  fs::path drive = working_dir / "vdrive";
  std::error_code ec;
  // create_directory makes one level and reports no error when `vdrive` already exists as a
  // directory.
  fs::create_directory(drive, ec);
  if (ec) return "cannot create " + drive.string() + ": " + ec.message();
  // The events are written with dump_json at 4 and through write_file_atomically, whose result is
  // returned.
  return write_file_atomically(drive / "recording.json", dump_json(events, 4));
}

}  // namespace vantrel::skills
