/*
 * Tests the recorder at two levels: its pure parts are fed inputs directly, and the built
 * tidewright-recorder is run on a private X server while xdotool sends real clicks and keys.
 * Recording turns key, button and time inputs into the JSON events the converter later reads, and
 * it tracks modifier state, the stop hotkey and an area whose clicks are ignored. EventClock turns
 * X server millisecond stamps into seconds and save_recording writes the drive's recording.json.
 * The program tests check what a session, the Stop button, SIGTERM or a missing display leave on
 * disk.
 */
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "skills/recorder.hpp"
#include "skills/x_driver.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace vantrel::skills {
namespace {

namespace fs = std::filesystem;

// special_key_name gives a Key.* name only to keys without a plain character: KP_Enter joins
// Return as Key.enter, left-hand modifiers lose their side while right-hand ones keep it, F keys
// stop at F20, and anything unknown, including empty text, gives nullopt.
TEST(RecorderKeys, KeysymNamesAndCharacters) {
  struct Case {
    const char* keysym_name;
    std::optional<std::string> expected;
  };
  for (const Case& c : std::vector<Case>{
           {"Return", "Key.enter"}, {"KP_Enter", "Key.enter"}, {"Shift_L", "Key.shift"},
           {"Shift_R", "Key.shift_r"}, {"Control_L", "Key.ctrl"}, {"Control_R", "Key.ctrl_r"},
           {"Super_L", "Key.cmd"}, {"Alt_R", "Key.alt_r"}, {"ISO_Left_Tab", "Key.tab"},
           {"space", "Key.space"}, {"Next", "Key.page_down"}, {"F1", "Key.f1"},
           {"F12", "Key.f12"}, {"F20", "Key.f20"}, {"Escape", "Key.esc"},
           {"a", std::nullopt}, {"exclam", std::nullopt}, {"F", std::nullopt},
           {"F21", std::nullopt}, {"", std::nullopt}}) {
    EXPECT_EQ(special_key_name(c.keysym_name), c.expected) << c.keysym_name;
  }
  // keysym_text gives the UTF-8 character a keysym types: Latin-1 keysyms stand for their own code
  // point, Unicode keysyms carry it in their low bits, keypad digits type the digit, and keys that
  // type nothing give empty text.
  EXPECT_EQ(keysym_text(0x61), "a");
  EXPECT_EQ(keysym_text(0x21), "!");
  EXPECT_EQ(keysym_text(0xE9), "\xC3\xA9");             // eacute
  EXPECT_EQ(keysym_text(0x010020AC), "\xE2\x82\xAC");   // Unicode keysym for the euro sign
  EXPECT_EQ(keysym_text(0xFFB5), "5");                  // KP_5
  EXPECT_EQ(keysym_text(0xFF0D), "");                   // Return types no character
  EXPECT_EQ(keysym_text(0xFE51), "");                   // dead_acute
}

// Builds a KeyInput from a keycode, the key's unshifted name, its name under the current modifiers
// and its keysym, as the tests below pass them.
KeyInput key(unsigned code, std::string base, std::string name, std::uint32_t sym) {
  return KeyInput{code, std::move(base), std::move(name), sym};
}
const KeyInput kShift = key(50, "Shift_L", "Shift_L", 0xFFE1);
const KeyInput kCtrl = key(37, "Control_L", "Control_L", 0xFFE3);
const KeyInput kF12 = key(96, "F12", "F12", 0xFFC9);

// Condenses each event to one string for list comparison: the action, then any key or button, the
// scroll pair as horizontal,vertical, and the position after @; members an event lacks are left
// out, so a wrong kind of event shows in the text.
std::vector<std::string> summary(const json& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    std::string s = e["action"].get<std::string>();
    if (e.contains("key")) s += " " + e["key"].get<std::string>();
    if (e.contains("button")) s += " " + e["button"].get<std::string>();
    if (e.contains("horizontal_direction"))
      s += " " + std::to_string(e["horizontal_direction"].get<int>()) + "," +
           std::to_string(e["vertical_direction"].get<int>());
    if (e.contains("x")) s += " @" + std::to_string(e["x"].get<int>()) + "," + std::to_string(e["y"].get<int>());
    out.push_back(s);
  }
  return out;
}

TEST(RecorderEvents, HotkeyStopsAndLeavesNoTraceWhileEarlierModifiersStay) {
  Recording r;
  r.key_pressed(kCtrl, 1.0);  // a Ctrl press followed by other input is part of the task
  r.key_pressed(key(38, "a", "a", 0x61), 1.1);
  r.key_released(key(38, "a", "a", 0x61), 1.2);
  r.key_pressed(kShift, 1.3);
  // Ctrl and Shift are both down when F12 comes, so recording stops; neither Shift nor F12
  // appears, while Ctrl was already kept because a and its release followed it.
  r.key_pressed(kF12, 1.4);
  EXPECT_TRUE(r.stopped());
  // Once stopped, every later input is ignored, key or button.
  r.key_pressed(key(38, "a", "a", 0x61), 1.5);
  r.button_pressed(1, 5, 5, 1.6);
  EXPECT_EQ(summary(r.events()),
            (std::vector<std::string>{"pressed_key Key.ctrl", "pressed_key a", "released_key a"}));

  Recording plain;  // F12 alone, or with one modifier only, is an ordinary key
  plain.key_pressed(kF12, 1.0);
  plain.key_pressed(kShift, 1.1);
  plain.key_pressed(kF12, 1.2);
  // Shift held with F12 is only one modifier, so both keys are recorded as ordinary presses.
  EXPECT_FALSE(plain.stopped());
  EXPECT_EQ(summary(plain.events()), (std::vector<std::string>{"pressed_key Key.f12",
                                                                "pressed_key Key.shift",
                                                                "pressed_key Key.f12"}));
}

TEST(RecorderEvents, ModifierStateAndReleasesNameTheirPress) {
  // The recording starts from the modifier mask it is given, so Num Lock already on stays in
  // modifier_state throughout.
  Recording r(kNumLockMask);
  EXPECT_EQ(r.modifier_state(), kNumLockMask);
  r.key_pressed(kShift, 1.0);
  EXPECT_EQ(r.modifier_state(), kNumLockMask | kShiftMask);
  r.key_pressed(key(10, "1", "exclam", 0x21), 1.1);
  r.key_released(kShift, 1.2);
  EXPECT_EQ(r.modifier_state(), kNumLockMask);
  // Shift is already up: the lookup now gives "1", but the release belongs to the "!" press.
  r.key_released(key(10, "1", "1", 0x31), 1.3);
  // Caps Lock toggles the lock bit on press only: the first press sets it, its release leaves it,
  // and the second press clears it.
  r.key_pressed(key(66, "Caps_Lock", "Caps_Lock", 0xFFE5), 1.4);
  EXPECT_EQ(r.modifier_state(), kNumLockMask | kLockMask);
  r.key_released(key(66, "Caps_Lock", "Caps_Lock", 0xFFE5), 1.5);
  r.key_pressed(key(66, "Caps_Lock", "Caps_Lock", 0xFFE5), 1.6);
  EXPECT_EQ(r.modifier_state(), kNumLockMask);
  r.key_pressed(key(48, "dead_acute", "dead_acute", 0xFE51), 1.7);  // nothing to replay
  // The dead key is missing from the list, and the release of keycode 10 is written as "!" after
  // its press.
  EXPECT_EQ(summary(r.events()),
            (std::vector<std::string>{"pressed_key Key.shift", "pressed_key !",
                                      "released_key Key.shift", "released_key !",
                                      "pressed_key Key.caps_lock", "released_key Key.caps_lock",
                                      "pressed_key Key.caps_lock"}));
}

TEST(RecorderEvents, ButtonsScrollsAndTheExcludedWindow) {
  Recording r;
  // The area is x, y, width, height, spanning x 1000 to 1199 and y 10 to 109, so (1199, 109) is
  // inside and (1200, 110) is outside.
  r.set_excluded_area(ScreenArea{1000, 10, 200, 100});
  r.button_pressed(1, 10, 20, 1.0);
  r.button_released(1, 11, 21, 1.1);
  r.button_pressed(3, 10, 20, 1.2);
  r.button_released(3, 10, 20, 1.3);
  r.button_pressed(2, 10, 20, 1.4);
  r.button_released(2, 10, 20, 1.5);
  // Buttons 4 to 7 are wheel steps: 4 and 5 scroll vertically by +1 and −1, 6 and 7 horizontally
  // by −1 and +1; each press records one scroll and its release records nothing.
  for (int b = 4; b <= 7; ++b) {
    r.button_pressed(b, 30, 40, 2.0);
    r.button_released(b, 30, 40, 2.0);
  }
  r.button_pressed(8, 30, 40, 2.1);  // "back": a replay could only press the left button
  r.button_released(8, 30, 40, 2.1);
  r.button_pressed(1, 1000, 10, 3.0);   // on the recorder's window: dropped with its release,
  r.button_released(1, 5, 5, 3.1);      // even one made after leaving the window
  // A wheel step inside the area is dropped as well.
  r.button_pressed(5, 1199, 109, 3.2);
  r.button_pressed(1, 1200, 110, 3.3);  // just outside
  EXPECT_EQ(summary(r.events()),
            (std::vector<std::string>{
                "clicked Button.left @10,20", "unclicked Button.left @11,21",
                "clicked Button.right @10,20", "unclicked Button.right @10,20",
                "clicked Button.middle @10,20", "unclicked Button.middle @10,20",
                "scroll 0,1 @30,40", "scroll 0,-1 @30,40", "scroll -1,0 @30,40",
                "scroll 1,0 @30,40", "clicked Button.left @1200,110"}));
  // The time passed to each call is stored unchanged as _time.
  EXPECT_EQ(r.events()[0]["_time"].get<double>(), 1.0);
}

// EventClock maps the first server stamp it sees to the given seconds and later stamps by their
// millisecond distance modulo 2^32: from 0xFFFFFF00, 0xFFFFFFFF is 255 ms on, 0x100 is 0x200 = 512
// ms on across the wrap, and 0xF0 is 16 ms before that, giving 1000.496 instead of a huge jump.
TEST(RecorderEvents, ClockKeepsServerPrecisionAcrossTheWrap) {
  EventClock clock(1000.0);
  EXPECT_NEAR(clock.seconds(0xFFFFFF00u), 1000.0, 1e-9);
  EXPECT_NEAR(clock.seconds(0xFFFFFFFFu), 1000.255, 1e-9);
  EXPECT_NEAR(clock.seconds(0x00000100u), 1000.512, 1e-9);  // wrapped
  EXPECT_NEAR(clock.seconds(0x000000F0u), 1000.496, 1e-9);  // a little out of order
}

// save_recording writes vdrive/recording.json under the given base, making the vdrive folder when
// needed and replacing an earlier file; an empty string means success, and a base that does not
// exist gives an error message.
TEST(RecorderEvents, SavesIntoTheDriveAndReportsFailure) {
  test::TempDir dir;
  json events = json::array({json{{"action", "pressed_key"}, {"key", "a"}, {"_time", 1.5}}});
  ASSERT_EQ(save_recording(dir.path(), events), "");
  EXPECT_EQ(json::parse(dir.read("vdrive/recording.json")), events);
  EXPECT_EQ(save_recording(dir.path(), json::array()), "");  // replaced, folder already there
  EXPECT_EQ(json::parse(dir.read("vdrive/recording.json")), json::array());
  EXPECT_NE(save_recording(dir / "missing", events), "");
}

// ---- The recorder program on a private X server ----

class RecorderProgram : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    xvfb_ = test::Xvfb::start(error);
    ASSERT_TRUE(xvfb_) << error;
  }
  const std::string& display() const { return xvfb_->display(); }

  // Starts the recorder and waits until it records.
  std::unique_ptr<ChildProcess> start_recorder() {
    auto child = std::make_unique<ChildProcess>(
        ProcessCommand{{test::built_program("tidewright-recorder").string()}, dir_.path(),
                       test::gui_environment(display())});
    EXPECT_FALSE(child->start_error()) << *child->start_error();
    // The first stdout line mentions the stop hotkey and is read before returning, so xdotool
    // input sent afterwards arrives while recording is on.
    auto line = child->read_stdout_line(30);
    EXPECT_EQ(line.status, ChildProcess::LineRead::Status::line) << child->stderr_tail();
    EXPECT_NE(line.text.find("Ctrl+Shift+F12"), std::string::npos) << line.text;
    return child;
  }

  void xdo(std::vector<std::string> args) {
    auto r = test::xdotool(display(), std::move(args));
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.stderr_text;
  }

  // Parses the saved recording; a missing file is reported and the parse of the empty text then
  // throws, failing the test.
  json recording() {
    std::string text;
    EXPECT_TRUE(read_file(dir_ / "vdrive/recording.json", text));
    return json::parse(text);
  }

  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(RecorderProgram, RecordsClicksScrollsAndTypingUntilTheHotkey) {
  auto recorder = start_recorder();
  // Buttons 5 and 6 are wheel steps, so they come out as one vertical and one horizontal scroll at
  // the same spot.
  xdo({"mousemove", "--sync", "100", "200", "click", "1", "click", "3", "click", "5", "click", "6"});
  // Typing B and ! makes xdotool hold Shift, so each is preceded by a Key.shift press in the
  // recording.
  xdo({"type", "aB!"});
  // Return is the last recorded key; the hotkey ends the session and the recorder must exit 0.
  xdo({"key", "Return", "ctrl+shift+F12"});
  auto exit = recorder->wait(30);
  ASSERT_TRUE(exit) << recorder->stderr_tail();
  ASSERT_TRUE(exit->succeeded()) << exit->describe() << recorder->stderr_tail();

  json events = recording();
  std::vector<std::string> kept, pressed, released;
  double last_time = 0;
  for (const auto& e : events) {
    // Times are stored as floating-point JSON numbers and never go backwards.
    ASSERT_TRUE(e["_time"].is_number_float()) << e.dump();
    EXPECT_GE(e["_time"].get<double>(), last_time);
    last_time = e["_time"].get<double>();
    std::string action = e["action"];
    if (action == "pressed_key") pressed.push_back(e["key"]);
    if (action == "released_key") released.push_back(e["key"]);
  }
  for (const auto& s : summary(events))
    if (s.rfind("released_key", 0) != 0) kept.push_back(s);
  EXPECT_EQ(kept, (std::vector<std::string>{
                      "clicked Button.left @100,200", "unclicked Button.left @100,200",
                      "clicked Button.right @100,200", "unclicked Button.right @100,200",
                      "scroll 0,-1 @100,200", "scroll -1,0 @100,200", "pressed_key a",
                      "pressed_key Key.shift", "pressed_key B", "pressed_key Key.shift",
                      "pressed_key !", "pressed_key Key.enter"}));
  std::sort(pressed.begin(), pressed.end());
  std::sort(released.begin(), released.end());
  EXPECT_EQ(pressed, released);  // every key let go again; none of the hotkey's keys

  // The converter, when built, makes the replay script from this recording.
  fs::path converter = test::built_program("tidewright-converter");
  // The converter check runs only when that program was built; it must turn the wheel steps into
  // scroll −100 and hscroll −1, and the stop hotkey must leave no f12 in the script.
  if (fs::exists(converter)) {
    auto r = run_process({{converter.string()}, dir_.path(), {}}, {.timeout_seconds = 30});
    std::string script;
    ASSERT_TRUE(read_file(dir_ / "vdrive/action_script.py", script)) << r.describe() << r.stderr_text;
    for (const char* line : {"pyautogui.mouseDown(button='right')\n",
                             "pyautogui.scroll(-100, x=100, y=200)\n",
                             "pyautogui.hscroll(-1, x=100, y=200)\n", "pyautogui.press('a')\n",
                             "pyautogui.press('!')\n", "pyautogui.press('enter')\n"}) {
      EXPECT_NE(script.find(line), std::string::npos) << line << script;
    }
    EXPECT_EQ(script.find("f12"), std::string::npos) << script;
  }
}

TEST_F(RecorderProgram, StopButtonEndsItAndItsClickIsNotRecorded) {
  auto recorder = start_recorder();
  auto window = test::wait_for_window(display(), "Recording");
  ASSERT_TRUE(window);
  // The window's geometry gives the Stop button's position: the middle of its width, 22 pixels
  // above its bottom edge.
  auto g = test::window_geometry(display(), *window);
  ASSERT_TRUE(g);
  xdo({"mousemove", "--sync", "300", "300", "click", "1"});
  xdo({"type", "x"});
  // The Stop button spans the bottom of the window.
  xdo({"mousemove", "--sync", std::to_string(g->x + g->width / 2),
       std::to_string(g->y + g->height - 22), "click", "1"});
  auto exit = recorder->wait(30);
  ASSERT_TRUE(exit) << recorder->stderr_tail();
  ASSERT_TRUE(exit->succeeded()) << exit->describe() << recorder->stderr_tail();
  // The session ends through the button alone; only the click at 300,300 and the typed x remain,
  // and the click on Stop falls inside the recorder's own window and is dropped.
  EXPECT_EQ(summary(recording()),
            (std::vector<std::string>{"clicked Button.left @300,300",
                                      "unclicked Button.left @300,300", "pressed_key x",
                                      "released_key x"}));
}

TEST_F(RecorderProgram, EndsNonZeroWithoutWritingWhenCancelledOrWithoutDisplay) {
  auto recorder = start_recorder();
  xdo({"type", "abc"});
  ::kill(recorder->pid(), SIGTERM);
  auto exit = recorder->wait(30);
  ASSERT_TRUE(exit);
  EXPECT_EQ(exit->outcome, ProcessOutcome::exited) << exit->describe();
  EXPECT_EQ(exit->exit_code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "vdrive/recording.json"));

  // ":9999" names a display the test never started; the recorder must fail with 1 without writing
  // anything.
  auto no_display = run_process({{test::built_program("tidewright-recorder").string()},
                                 dir_.path(), test::gui_environment(":9999")},
                                {.timeout_seconds = 30});
  EXPECT_EQ(no_display.outcome, ProcessOutcome::exited) << no_display.describe();
  EXPECT_EQ(no_display.exit_code, 1);
  EXPECT_FALSE(fs::exists(dir_ / "vdrive/recording.json"));
}

}  // namespace
}  // namespace vantrel::skills
