// The converter as its users meet it: the built tidewright-converter run in a scratch working
// directory that holds the drive.
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/process.hpp"
#include "skills/tidewright_store.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;

// Every script the converter writes starts with these lines, and each case's expected body is
// compared after this prefix; a file the converter left alone holds no header at all.
const std::string kHeader =
    "print('Tidewright is active! Please do not use the mouse or keyboard until all processes have completed!')\n"
    "import time\n"
    "import pyautogui\n\n";
// What the drive holds before each run, to tell "untouched" from "rewritten".
const std::string kEarlierScript = "# an earlier conversion\n";

// Runs the built converter with the scratch directory as its working directory, so the relative
// vdrive paths it uses land there, and allows it 30 seconds, the value later calls pass as
// timeout_seconds.
ProcessResult convert_in(const fs::path& dir) {
  return run_process({{test::built_program("tidewright-converter").string()}, dir, {}}, {{}, 30.0});
}

// One table row: a recording to place on the drive, whether the converter should exit with 0, and
// the script it should leave behind.
struct Case {
  const char* name;
  // Written verbatim as the drive's recording.json. The failing cases show that text that is not
  // JSON, is not an array, or has an event without a text action is rejected before the script is
  // touched, while a bad member inside an event stops the run partway, after the earlier lines are
  // already written.
  const char* recording;          // vdrive/recording.json; nullptr: no recording file
  // Compared as exit code 0 versus anything else; a run that is killed or times out fails the test
  // before this is checked.
  bool succeeds;
  // Expected text after kHeader, also on failure, where it holds what was written before the bad
  // event: in the missing-member case the click's 1.1 pause is written before its absent x stops
  // the run. Recordings with only releases or oracle prompts, and an empty array, keep the earlier
  // file and still exit 0.
  std::optional<std::string> body;  // the script after its header; nullopt: file left as it was
};
// Test listings show the case's name, not the bytes of the struct.
void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

const Case kCases[] = {
    {"pauses_first_fixed_then_scaled_gap_then_zero_gap",
     R"([{"action": "pressed_key", "_time": 10.0, "key": "a"},
         {"action": "pressed_key", "_time": 13.0, "key": "b"},
         {"action": "pressed_key", "_time": 13.0, "key": "c"}])",
     true,
     "time.sleep(1)\n\npyautogui.press('a')\n"
     "time.sleep(3.3000000000000003)\n\npyautogui.press('b')\n"
     "time.sleep(0.1)\n\npyautogui.press('c')\n"},
    {"earlier_event_gets_shortest_pause",
     R"([{"action": "pressed_key", "_time": 5, "key": "a"},
         {"action": "pressed_key", "_time": 4.5, "key": "b"},
         {"action": "pressed_key", "_time": 4.75, "key": "c"}])",
     true,
     "time.sleep(1)\n\npyautogui.press('a')\n"
     "time.sleep(0.1)\n\npyautogui.press('b')\n"
     "time.sleep(0.275)\n\npyautogui.press('c')\n"},
    {"release_between_presses_is_dropped_before_timing",
     R"([{"action": "pressed_key", "_time": 1, "key": "a"},
         {"action": "released_key", "_time": 1.5, "key": "a"},
         {"action": "pressed_key", "_time": 3, "key": "b"}])",
     true,
     "time.sleep(1)\n\npyautogui.press('a')\n"
     "time.sleep(2.2)\n\npyautogui.press('b')\n"},
    {"only_releases_and_oracle_prompts_write_nothing",
     R"([{"action": "released_key", "_time": 1, "key": "a"},
         {"action": "button_released", "_time": 2},
         {"action": "prompt_oracle", "_time": 3}])",
     true, std::nullopt},
    {"empty_recording_writes_nothing", "[]", true, std::nullopt},
    {"key_names_are_mapped_after_the_prefix_goes",
     R"([{"action": "pressed_key", "_time": 0, "key": "Key.cmd"},
         {"action": "pressed_key", "_time": 0, "key": "Key.alt_r"},
         {"action": "pressed_key", "_time": 0, "key": "Key.ctrl_l"},
         {"action": "pressed_key", "_time": 0, "key": "Key.shift"},
         {"action": "pressed_key", "_time": 0, "key": "a"}])",
     true,
     "time.sleep(1)\n\npyautogui.press('win')\n"
     "time.sleep(0.1)\n\npyautogui.press('alt')\n"
     "time.sleep(0.1)\n\npyautogui.press('ctrl')\n"
     "time.sleep(0.1)\n\npyautogui.press('shift')\n"
     "time.sleep(0.1)\n\npyautogui.press('a')\n"},
    {"clicks_right_button_and_anything_else_as_left",
     R"([{"action": "clicked", "_time": 0, "x": 10, "y": 20, "button": "Button.right"},
         {"action": "unclicked", "_time": 0, "x": 10, "y": 20, "button": "Button.right"},
         {"action": "clicked", "_time": 0, "x": 10.5, "y": 20.0, "button": "Button.middle"},
         {"action": "unclicked", "_time": 0, "x": 12345678901234567890, "y": -7, "button": null}])",
     true,
     "time.sleep(1)\n\npyautogui.moveTo(10, 20)\npyautogui.mouseDown(button='right')\n"
     "time.sleep(0.1)\n\npyautogui.moveTo(10, 20)\npyautogui.mouseUp(button='right')\n"
     "time.sleep(0.1)\n\npyautogui.moveTo(10.5, 20.0)\npyautogui.mouseDown()\n"
     "time.sleep(0.1)\n\npyautogui.moveTo(12345678901234567890, -7)\npyautogui.mouseUp()\n"},
    {"scroll_vertical_times_hundred_or_horizontal_alone",
     R"([{"action": "scroll", "_time": 0, "x": 5, "y": 6, "horizontal_direction": 0, "vertical_direction": -1},
         {"action": "scroll", "_time": 0, "x": 5, "y": 6, "horizontal_direction": 2, "vertical_direction": -1},
         {"action": "scroll", "_time": 0, "x": 5, "y": 6, "horizontal_direction": 0.0, "vertical_direction": 0.5},
         {"action": "scroll", "_time": 0, "x": 5, "y": 6, "horizontal_direction": -1, "vertical_direction": "ignored"}])",
     true,
     "time.sleep(1)\n\npyautogui.scroll(-100, x=5, y=6)\n"
     "time.sleep(0.1)\n\npyautogui.hscroll(2, x=5, y=6)\n"
     "time.sleep(0.1)\n\npyautogui.scroll(50.0, x=5, y=6)\n"
     "time.sleep(0.1)\n\npyautogui.hscroll(-1, x=5, y=6)\n"},
    {"screenshot_lines_and_unknown_kinds_keep_only_their_pause",
     R"([{"action": "screenshot", "_time": 0},
         {"action": "moved", "_time": 1, "x": 3, "y": 4}])",
     true,
     "time.sleep(1)\n\nim = pyautogui.screenshot()\nim.save('vdrive/my_screenshot.png')\n"
     "time.sleep(1.1)\n\n"},
    // A recorded quote or backslash stays inside its string literal.
    {"keys_are_escaped_python_literals",
     R"([{"action": "pressed_key", "_time": 0, "key": "'"},
         {"action": "pressed_key", "_time": 0, "key": "\\"},
         {"action": "pressed_key", "_time": 0, "key": "a'); import os; os.system('x'); ('"},
         {"action": "pressed_key", "_time": 0, "key": "\n\u0000\u007f é"}])",
     true,
     "time.sleep(1)\n\npyautogui.press('\\'')\n"
     "time.sleep(0.1)\n\npyautogui.press('\\\\')\n"
     "time.sleep(0.1)\n\npyautogui.press('a\\'); import os; os.system(\\'x\\'); (\\'')\n"
     "time.sleep(0.1)\n\npyautogui.press('\\n\\x00\\x7f \xc3\xa9')\n"},
    // A member that goes into code as a number must be one; the lines before the event stay.
    {"non_number_coordinate_stops_the_conversion",
     R"([{"action": "pressed_key", "_time": 0, "key": "a"},
         {"action": "clicked", "_time": 0, "x": "0); import os; (0", "y": 1, "button": "Button.left"},
         {"action": "pressed_key", "_time": 0, "key": "b"}])",
     false,
     "time.sleep(1)\n\npyautogui.press('a')\n"
     "time.sleep(0.1)\n\n"},
    {"non_number_time_stops_the_conversion",
     R"([{"action": "pressed_key", "_time": 0, "key": "a"},
         {"action": "pressed_key", "_time": "1", "key": "b"}])",
     false, "time.sleep(1)\n\npyautogui.press('a')\n"},
    {"boolean_scroll_steps_stop_the_conversion",
     R"([{"action": "scroll", "_time": 0, "x": 1, "y": 1, "horizontal_direction": 0, "vertical_direction": true}])",
     false, "time.sleep(1)\n\n"},
    {"missing_member_stops_the_conversion",
     R"([{"action": "pressed_key", "_time": 0, "key": "a"},
         {"action": "clicked", "_time": 1, "y": 1, "button": "Button.left"}])",
     false, "time.sleep(1)\n\npyautogui.press('a')\ntime.sleep(1.1)\n\n"},
    {"non_text_key_stops_the_conversion",
     R"([{"action": "pressed_key", "_time": 0, "key": 7}])", false, "time.sleep(1)\n\n"},
    {"missing_recording_leaves_the_script", nullptr, false, std::nullopt},
    {"recording_that_is_not_an_array_leaves_the_script", R"({"action": "clicked"})", false, std::nullopt},
    {"event_without_text_action_leaves_the_script",
     R"([{"action": "pressed_key", "_time": 0, "key": "a"}, {"_time": 1}])", false, std::nullopt},
    {"broken_json_leaves_the_script", "[{\"action\": ", false, std::nullopt},
};

// Each row of kCases runs as its own test, so one failing case does not hide the others.
class ConverterCases : public ::testing::TestWithParam<Case> {};

TEST_P(ConverterCases, ConvertsTheRecording) {
  const Case& c = GetParam();
  test::TempDir dir;
  // A script is always present beforehand, so comparing against kEarlierScript shows whether the
  // converter wrote at all.
  dir.write("vdrive/action_script.py", kEarlierScript);
  // nullptr leaves recording.json absent, the case of a drive with no recording.
  if (c.recording) dir.write("vdrive/recording.json", c.recording);

  ProcessResult run = convert_in(dir.path());

  // ASSERT rather than EXPECT: if the converter crashed or hit the 30-second limit, the exit code
  // and the file below mean nothing.
  ASSERT_EQ(run.outcome, ProcessOutcome::exited) << run.describe();
  EXPECT_EQ(run.exit_code == 0, c.succeeds) << run.stderr_text;
  const std::string script = dir.read("vdrive/action_script.py");
  // No expected body means the earlier script must survive byte for byte and nothing may be
  // printed, whether the run succeeded or failed.
  if (!c.body) {
    EXPECT_EQ(script, kEarlierScript);
    EXPECT_EQ(run.stdout_text, "");
    return;
  }
  EXPECT_EQ(script, kHeader + *c.body);
  // The script is printed on success only.
  EXPECT_EQ(run.stdout_text, c.succeeds ? script + "\n" : "");
  if (!c.succeeds) {
    // Failures are reported on stderr with this mark, which the test looks for instead of a full
    // message.
    EXPECT_NE(run.stderr_text.find("❌"), std::string::npos) << run.stderr_text;
  }
}

// The fourth argument names each instance after Case::name; gtest requires these names to be
// unique and made only of letters, digits and underscores, which the snake_case names keep.
INSTANTIATE_TEST_SUITE_P(Recordings, ConverterCases, ::testing::ValuesIn(kCases),
                         [](const auto& info) { return std::string(info.param.name); });

// With no vdrive folder the converter creates it, then exits with 1 because there is no recording,
// and writes no script.
TEST(Converter, CreatesTheDriveWhenMissingAndFailsWithoutARecording) {
  test::TempDir dir;
  ProcessResult run = convert_in(dir.path());
  EXPECT_EQ(run.exit_code, 1);
  EXPECT_TRUE(fs::is_directory(dir / "vdrive"));
  EXPECT_FALSE(fs::exists(dir / "vdrive" / "action_script.py"));
}

// The installed client's example skill is the converter's own output for its example recording.
TEST(ExampleDrive, ScriptIsTheConversionOfTheRecordingAndMetadataNamesIt) {
  // The example drive is read straight from VANTREL_SOURCE_RESOURCES, so the files checked are the
  // ones the client installs.
  const fs::path example = fs::path(VANTREL_SOURCE_RESOURCES) / "vdrive";
  test::TempDir dir;
  std::string recording, expected, metadata_text;
  ASSERT_TRUE(read_file(example / "recording.json", recording));
  ASSERT_TRUE(read_file(example / "skill_1744348307188.py", expected));
  // All three files must exist; a missing one stops the test instead of comparing against empty
  // text.
  ASSERT_TRUE(read_file(example / "skills" / "skill_1744348307.json", metadata_text));
  dir.write("vdrive/recording.json", recording);

  // Only the recording is copied in, so the converter's fresh output must equal the shipped script
  // file byte for byte.
  ProcessResult run = convert_in(dir.path());

  ASSERT_TRUE(run.succeeded()) << run.describe() << run.stderr_text;
  EXPECT_EQ(dir.read("vdrive/action_script.py"), expected);
  // Text that does not parse leaves a discarded value, which is not an object, so the next
  // assertion reports it.
  json metadata = parse_json_or_discarded(metadata_text);
  ASSERT_TRUE(metadata.is_object());
  EXPECT_EQ(metadata.value("script_file", ""), "skill_1744348307188.py");
  // Re-dumping with a two-space indent must give back the file exactly, which keeps the shipped
  // metadata in the layout the save route produces.
  EXPECT_EQ(dump_json(metadata, 2), metadata_text);  // the form the save route writes
}

// seed_example_drive reports success with an empty string and copies the example only where the
// drive does not exist yet.
TEST(ExampleDrive, SeedsOnlyAnAbsentDrive) {
  test::TempDir dir;
  const fs::path example = fs::path(VANTREL_SOURCE_RESOURCES) / "vdrive";

  ASSERT_EQ(seed_example_drive(example, dir / "vdrive"), "");
  EXPECT_TRUE(fs::is_regular_file(dir / "vdrive" / "skills" / "skill_1744348307.json"));
  EXPECT_TRUE(fs::is_regular_file(dir / "vdrive" / "skill_1744348307188.py"));
  // No vdrive.seeding folder may remain beside the drive once seeding has returned.
  EXPECT_FALSE(fs::exists(dir / "vdrive.seeding"));

  test::TempDir other;
  // An existing drive, even one without skills, is left as it is: the user's file survives, no
  // example files are added, and the call still reports success.
  other.write("vdrive/mine.py", "# kept\n");
  ASSERT_EQ(seed_example_drive(example, other / "vdrive"), "");
  EXPECT_EQ(other.read("vdrive/mine.py"), "# kept\n");
  EXPECT_FALSE(fs::exists(other / "vdrive" / "skills"));
}

}  // namespace
}  // namespace vantrel
