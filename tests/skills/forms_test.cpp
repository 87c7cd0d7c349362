/*
 * Tests the input forms at two levels: the CSV, text and image helpers are called directly, and
 * the two built form programs are run on a private X server and driven by xdotool keystrokes. The
 * helper tests pin down how one submission becomes one CSV row: fields are stripped, quoted when
 * needed and appended under a header that is written only into an empty file. The GUI tests check
 * what each form prints, what it appends to vdrive/user_inputs.csv, and that the node-event form
 * needs the vdrive folder to exist already for its starting screenshot.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/process.hpp"
#include "skills/input_forms.hpp"
#include "skills/x_driver.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"
#include "support/xvfb.hpp"

namespace vantrel::skills {
namespace {

namespace fs = std::filesystem;

// Header written before the first row, ending in CRLF like every row; appended rows leave Image
// and Sound empty, put the file under File and the prompt under Code Engine.
constexpr const char* kHeader = "Image,File,Sound,Code Engine,Output,Usage\r\n";

// csv_field quotes a field only when it holds a comma, a double quote, LF or CR, doubling any
// inner quote; spaces, empty text and non-ASCII bytes pass unquoted.
TEST(InputFormCsv, FieldsQuotedOnlyWhenTheyMustBe) {
  struct Case {
    std::string text, field;
  };
  for (const Case& c : std::vector<Case>{{"plain", "plain"},
                                         {"", ""},
                                         {" padded ", " padded "},
                                         {"a,b", "\"a,b\""},
                                         {"say \"hi\"", "\"say \"\"hi\"\"\""},
                                         {"line\nbreak", "\"line\nbreak\""},
                                         {"cr\r", "\"cr\r\""},
                                         {"\xC3\xA9t\xC3\xA9", "\xC3\xA9t\xC3\xA9"}}) {
    EXPECT_EQ(csv_field(c.text), c.field) << c.text;
  }
  // csv_row joins fields with commas and ends with CRLF, so empty first and last fields still show
  // as a leading and a trailing comma.
  EXPECT_EQ(csv_row({"", "a,b", ""}), ",\"a,b\",\r\n");
}

// strip_text trims white space at both ends, including multi-byte Unicode spaces, and keeps inner
// spaces; the last two cases check that it works on whole UTF-8 characters rather than single
// bytes.
TEST(InputFormCsv, StripsUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string text, stripped;
  };
  for (const Case& c : std::vector<Case>{{"  x  ", "x"},
                                         {"\n\tx y\r\n", "x y"},
                                         {"   ", ""},
                                         {"", ""},
                                         {"\xC2\xA0x\xE3\x80\x80", "x"},  // no-break, ideographic
                                         {"x\xE2\x80\xA8", "x"},          // line separator
                                         {"\xC3\xA0", "\xC3\xA0"},        // a-grave ends in A0
                                         {"\xC3\xA9", "\xC3\xA9"}}) {
    EXPECT_EQ(strip_text(c.text), c.stripped) << c.text;
  }
}

TEST(InputFormCsv, AppendsRowsWithTheHeaderOnlyIntoAnEmptyFile) {
  test::TempDir dir;
  fs::path csv = dir / "user_inputs.csv";
  // The prompt, output and usage lose their surrounding white space, so the leading spaces,
  // trailing newline and tab are gone in the expected row, and the comma in the path makes it
  // quoted.
  ASSERT_EQ(append_user_input(csv, {"/tmp/a,b.txt", "  a prompt\n", "out", "\tuse "}), "");
  // kNoFileSelected is written as plain text; the prompt's inner newline survives stripping and
  // forces quotes, and the empty output and usage give the trailing empty fields.
  ASSERT_EQ(append_user_input(csv, {std::string(kNoFileSelected), "two\nlines", "", ""}), "");
  EXPECT_EQ(dir.read("user_inputs.csv"),
            std::string(kHeader) + ",\"/tmp/a,b.txt\",,a prompt,out,use\r\n" +
                ",No file selected,,\"two\nlines\",,\r\n");

  dir.write("empty.csv", "");  // present but empty: still gets the header
  ASSERT_EQ(append_user_input(dir / "empty.csv", {"f", "p", "o", "u"}), "");
  EXPECT_EQ(dir.read("empty.csv"), std::string(kHeader) + ",f,,p,o,u\r\n");

  // The folder is not created: a missing directory gives a non-empty error message and no file.
  EXPECT_NE(append_user_input(dir / "missing" / "user_inputs.csv", {"f", "p", "o", "u"}), "");
}

// reduce_by_four keeps the pixels whose x and y are both multiples of 4, so a side of n becomes (n
// + 3) / 4: 9 × 5 gives 3 × 2 (x 0, 4, 8; y 0, 4), and 8 × 4 gives 2 × 1.
TEST(InputFormImage, ReducedByKeepingEveryFourthPixel) {
  // 9 x 5 pixels, three channels, rows padded to 32 bytes; each pixel holds (x, y, x + y).
  const int width = 9, height = 5, channels = 3, stride = 32;
  // Row padding is filled with 0xEE, a value no pixel here takes, so reading past a row's pixels
  // would show in the result.
  std::vector<std::uint8_t> data(stride * height, 0xEE);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = &data[y * stride + x * channels];
      p[0] = static_cast<std::uint8_t>(x);
      p[1] = static_cast<std::uint8_t>(y);
      p[2] = static_cast<std::uint8_t>(x + y);
    }
  // Rows are stepped by the stride, not by width × channels; the result is packed with no padding,
  // three bytes per kept pixel.
  Pixels small = reduce_by_four(data.data(), width, height, stride, channels);
  EXPECT_EQ(small.width, 3);
  EXPECT_EQ(small.height, 2);
  EXPECT_EQ(small.channels, 3);
  // The first row is y = 0 at x = 0, 4, 8; the second is y = 4, where the third channel x + y
  // gives 4, 8, 12.
  EXPECT_EQ(small.data, (std::vector<std::uint8_t>{0, 0, 0, 4, 0, 4, 8, 0, 8,  //
                                                   0, 4, 4, 4, 4, 8, 8, 4, 12}));
  Pixels exact = reduce_by_four(data.data(), 8, 4, stride, channels);
  EXPECT_EQ(exact.width, 2);
  EXPECT_EQ(exact.height, 1);
}

// ---- The two forms on a private X server ----

class FormProgram : public ::testing::Test {
 protected:
  // Each test gets its own X server; if it cannot start, the test ends here with the reason and
  // its body is skipped.
  void SetUp() override {
    std::string error;
    xvfb_ = test::Xvfb::start(error);
    ASSERT_TRUE(xvfb_) << error;
  }
  const std::string& display() const { return xvfb_->display(); }

  // Launches a built program in the scratch directory with an environment for the test display;
  // its window is found afterwards by title.
  std::unique_ptr<ChildProcess> start(const std::string& program) {
    auto child = std::make_unique<ChildProcess>(
        ProcessCommand{{test::built_program(program).string()}, dir_.path(),
                       test::gui_environment(display())});
    EXPECT_FALSE(child->start_error()) << *child->start_error();
    return child;
  }

  // Sends keys, typing or pointer moves to the test display and fails the test when xdotool does
  // not succeed.
  void xdo(std::vector<std::string> args) {
    auto r = test::xdotool(display(), std::move(args));
    ASSERT_TRUE(r.succeeded()) << r.describe() << r.stderr_text;
  }

  // Declared before xvfb_, so members are destroyed in reverse order: the X server goes first and
  // the scratch directory last.
  test::TempDir dir_;
  std::unique_ptr<test::Xvfb> xvfb_;
};

TEST_F(FormProgram, ActionFormWarnsThenPrintsAndStaysOpen) {
  auto form = start("action-user-input-form");
  auto window = test::wait_for_window(display(), "Action Input Form");
  ASSERT_TRUE(window) << form->stderr_tail();
  // Each batch of keys below is preceded by pointing at the window meant to receive it, the form
  // or its warning.
  ASSERT_TRUE(test::point_at(display(), *window, 250, 40));

  // Untouched entries send their starting texts; the keyboard starts in the prompt entry.
  xdo({"key", "Tab", "Tab", "Return"});
  auto warning = test::wait_for_window(display(), "Warning");
  ASSERT_TRUE(warning) << form->stderr_tail();
  // Nothing is printed while the warning waits for the user.
  EXPECT_EQ(form->read_stdout_line(0.5).status, ChildProcess::LineRead::Status::timed_out);
  ASSERT_TRUE(test::point_at(display(), *warning));
  xdo({"key", "Return"});
  auto line = form->read_stdout_line(30);
  ASSERT_EQ(line.status, ChildProcess::LineRead::Status::line) << form->stderr_tail();
  // Both fields are printed as they stand, joined as "Prompt: …, Action Type: …" with no quoting,
  // which the second round relies on when it types quotes and a comma.
  EXPECT_EQ(line.text, "Prompt: Enter your prompt here..., Action Type: Enter action type here...");

  // Typing adds to the starting texts rather than replacing them.
  ASSERT_TRUE(test::point_at(display(), *window, 250, 40));
  // Shift+Tab twice from the button goes back to the prompt entry, and End moves past the starting
  // text so the typing is appended to it.
  xdo({"key", "shift+Tab", "shift+Tab", "End"});
  xdo({"type", " X"});
  xdo({"key", "Tab", "End"});
  xdo({"type", " \"Y\", z"});
  xdo({"key", "Tab", "Return"});
  warning = test::wait_for_window(display(), "Warning");
  ASSERT_TRUE(warning) << form->stderr_tail();
  ASSERT_TRUE(test::point_at(display(), *warning));
  xdo({"key", "Return"});
  line = form->read_stdout_line(30);
  ASSERT_EQ(line.status, ChildProcess::LineRead::Status::line) << form->stderr_tail();
  EXPECT_EQ(line.text,
            "Prompt: Enter your prompt here... X, Action Type: Enter action type here... \"Y\", z");

  // wait returning nothing within half a second means the process is still running; the window is
  // then found again to show it is still there.
  EXPECT_FALSE(form->wait(0.5)) << "the form closed after submitting";
  EXPECT_TRUE(test::wait_for_window(display(), "Action Input Form", 1));
}

TEST_F(FormProgram, NodeEventFormAppendsOneRowPerSubmission) {
  // The form saves its screenshot into vdrive and does not create the folder itself, as the last
  // test shows, so the folder is made first.
  fs::create_directory(dir_ / "vdrive");
  auto form = start("user-input-form");
  auto window = test::wait_for_window(display(), "New Node Event Action");
  ASSERT_TRUE(window) << form->stderr_tail();

  // The whole screen was saved first: a PNG of the display's size.
  std::string png;
  // The file is read as soon as the window is found, so it must already exist by then.
  ASSERT_TRUE(read_file(dir_ / "vdrive/temp_screenshot.png", png));
  ASSERT_GE(png.size(), 24u);
  EXPECT_EQ(png.substr(0, 8), "\x89PNG\r\n\x1a\n");
  // Reads a big-endian 32-bit value; in a PNG the IHDR width and height sit at bytes 16 and 20,
  // after the 8-byte signature and the chunk's length and type.
  auto be32 = [&png](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  // 1600 × 1200 is the test display's size, so the image covers the whole screen.
  EXPECT_EQ(be32(16), 1600);
  EXPECT_EQ(be32(20), 1200);

  // The keyboard starts in the prompt box; Ctrl+Tab leaves a text box for the next widget.
  ASSERT_TRUE(test::point_at(display(), *window, 425, 60));
  xdo({"type", "a, b"});
  // Return inside the prompt box adds a line break instead of submitting, so the prompt holds two
  // lines.
  xdo({"key", "Return"});
  xdo({"type", "say \"hi\""});
  xdo({"key", "ctrl+Tab"});
  xdo({"type", "  out  "});
  xdo({"key", "ctrl+Tab"});
  xdo({"type", "use"});
  // After the third Ctrl+Tab the focus is on the submit button.
  xdo({"key", "ctrl+Tab", "Return"});
  auto line = form->read_stdout_line(30);
  ASSERT_EQ(line.status, ChildProcess::LineRead::Status::line) << form->stderr_tail();
  EXPECT_EQ(line.text, "Data appended to vdrive/user_inputs.csv");
  // Unlike the action form, this form prints one line and exits after a single submission.
  auto exit = form->wait(30);
  ASSERT_TRUE(exit);
  EXPECT_TRUE(exit->succeeded()) << exit->describe() << form->stderr_tail();
  // The two-line prompt with a comma and quotes is quoted with doubled quotes, and the output's
  // spaces are stripped.
  EXPECT_EQ(dir_.read("vdrive/user_inputs.csv"),
            std::string(kHeader) + ",No file selected,,\"a, b\nsay \"\"hi\"\"\",out,use\r\n");

  // Second form: the file dialog cancelled leaves "No file selected"; no second header.
  form = start("user-input-form");
  window = test::wait_for_window(display(), "New Node Event Action");
  ASSERT_TRUE(window) << form->stderr_tail();
  ASSERT_TRUE(test::point_at(display(), *window, 425, 60));
  xdo({"key", "ctrl+shift+Tab", "Return"});  // back to Browse, press it
  auto dialog = test::wait_for_window(display(), "Open");
  ASSERT_TRUE(dialog) << form->stderr_tail();
  ASSERT_TRUE(test::point_at(display(), *dialog, 300, 300));
  // Escape closes the file dialog without a choice, which leaves the file field at
  // kNoFileSelected's text.
  xdo({"key", "Escape"});
  ASSERT_TRUE(test::point_at(display(), *window, 425, 60));
  // Back on the form, one Tab moves from Browse to the prompt box; three Ctrl+Tabs then pass
  // output and usage, left empty, and reach submit.
  xdo({"key", "Tab"});
  xdo({"type", "second"});
  xdo({"key", "ctrl+Tab", "ctrl+Tab", "ctrl+Tab", "Return"});
  exit = form->wait(30);
  ASSERT_TRUE(exit) << form->stderr_tail();
  EXPECT_TRUE(exit->succeeded()) << exit->describe() << form->stderr_tail();
  EXPECT_EQ(dir_.read("vdrive/user_inputs.csv"),
            std::string(kHeader) + ",No file selected,,\"a, b\nsay \"\"hi\"\"\",out,use\r\n" +
                ",No file selected,,second,,\r\n");
}

TEST_F(FormProgram, NodeEventFormIsNotBuiltWithoutTheDrive) {
  // Without the vdrive folder the screenshot cannot be saved; the form stops with exit code 1
  // instead of carrying on, and leaves the folder uncreated.
  auto r = run_process({{test::built_program("user-input-form").string()}, dir_.path(),
                        test::gui_environment(display())},
                       {.timeout_seconds = 30});
  EXPECT_EQ(r.outcome, ProcessOutcome::exited) << r.describe();
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.stderr_text.find("vdrive/temp_screenshot.png"), std::string::npos) << r.stderr_text;
  EXPECT_FALSE(fs::exists(dir_ / "vdrive"));
}

}  // namespace
}  // namespace vantrel::skills
