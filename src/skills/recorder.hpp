#pragma once
// What the recorder keeps of the user's input, free of any X11 type so it can be tested without
// a display: key names and characters, the stop hotkey, clicks on the recorder's own window,
// the recording's JSON form and its file.
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "core/json.hpp"

namespace vantrel::skills {

// Ends a recording; its own presses are not kept. Shown to the user in the recorder's window.
inline constexpr std::string_view kStopHotkeyText = "Ctrl+Shift+F12";

// "Key.<name>" for a keysym that does not type a character (keysym names as XKeysymToString
// gives them, e.g. "Return" -> "Key.enter", "Super_L" -> "Key.cmd"), else nullopt.
std::optional<std::string> special_key_name(std::string_view keysym_name);

// The character a keysym types, in UTF-8; empty when it types none.
std::string keysym_text(std::uint32_t keysym);

// Modifier bits as the core protocol numbers them, for looking keysyms up with the state the
// user's keyboard is in.
inline constexpr unsigned kShiftMask = 1u << 0;
inline constexpr unsigned kLockMask = 1u << 1;
inline constexpr unsigned kNumLockMask = 1u << 4;  // Mod2, where X servers put Num Lock

// One key event as the recorder sees it.
struct KeyInput {
  unsigned keycode = 0;
  std::string base_name;     // keysym without modifiers (tells modifiers and the hotkey apart)
  std::string name;          // keysym under the current modifiers
  std::uint32_t keysym = 0;  // the same keysym as a number
};

// A screen rectangle in root-window pixels.
struct ScreenArea {
  int x = 0, y = 0, width = 0, height = 0;
  bool contains(int px, int py) const {
    return px >= x && py >= y && px < x + width && py < y + height;
  }
};

// Turns the X server's 32-bit millisecond stamps into seconds on the wall clock: anchored at the
// first event, so differences keep the server's precision and survive one wrap-around.
class EventClock {
 public:
  explicit EventClock(double origin_seconds) : origin_(origin_seconds) {}
  double seconds(std::uint32_t server_ms);

 private:
  double origin_;
  std::optional<std::uint32_t> first_ms_;
  double last_ = 0;
  std::uint32_t last_ms_ = 0;
};

// The events recorded so far, in order.
class Recording {
 public:
  // Lock and Num Lock as they stood when recording began (kLockMask, kNumLockMask bits).
  explicit Recording(unsigned locked_modifiers = 0) : locked_(locked_modifiers) {}

  // Clicks and scrolls inside this area (the recorder's own window) are not kept.
  void set_excluded_area(std::optional<ScreenArea> area) { excluded_ = area; }

  // The modifier state to look the next key up with (kShiftMask, kLockMask, kNumLockMask).
  unsigned modifier_state() const;

  void key_pressed(const KeyInput& key, double time);
  void key_released(const KeyInput& key, double time);
  void button_pressed(int button, int x, int y, double time);
  void button_released(int button, int x, int y, double time);

  // Ends the recording (the Stop button); later input is ignored.
  void stop() { stopped_ = true; }
  // True once stopped, by stop() or by the hotkey.
  bool stopped() const { return stopped_; }
  const json& events() const { return events_; }

 private:
  std::optional<std::string> recorded_key(const KeyInput& key) const;
  bool held(std::string_view base_name) const { return held_.count(std::string(base_name)) > 0; }

  json events_ = json::array();
  std::optional<ScreenArea> excluded_;
  std::set<std::string> held_;                   // base names of keys held down
  std::map<unsigned, std::string> pressed_keys_;  // keycode -> key written for its press
  std::set<int> dropped_buttons_;                // presses not kept, so their releases are not
  unsigned locked_;
  bool stopped_ = false;
};

// Writes `events` to `<working_dir>/vdrive/recording.json`, creating `vdrive` when missing.
// Empty text on success, else the error.
std::string save_recording(const std::filesystem::path& working_dir, const json& events);

}  // namespace vantrel::skills
