// The console program, run as the built executable on a pseudo-terminal in a scratch folder:
// its texts byte for byte, the Person ID prompt, the interactive loop and its ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "autopilot/autopilot_console.hpp"
#include "core/environment.hpp"
#include "support/server_process.hpp"
#include "support/temp_dir.hpp"

namespace vantrel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One run of vantrel-autopilot on a terminal whose output is passed through unchanged (no
// echo, no "\r\n"), so what the test reads is exactly what the program wrote to standard
// output. Standard error goes to `stderr.log` in the working folder.
class ConsoleProcess {
 public:
  // Builds every string and pointer array before forkpty, so between fork and execve the child
  // only reads buffers that already exist. A folder it cannot enter ends the child with status
  // 126, and a program it cannot run ends it with 127; exit_code reports both as ordinary exit
  // statuses.
  ConsoleProcess(const std::vector<std::string>& args, const fs::path& dir) {
    // Everything is prepared before the fork: the child only calls async-signal-safe functions.
    const std::string program = test::built_program("vantrel-autopilot").string();
    // The built program's path is both argv[0] and the file execve runs, and the test's arguments
    // follow it unchanged.
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    // A copy of the environment map, so the erasures and TERM below change only what the child
    // sees.
    EnvironmentMap env = environment().snapshot();
    // No real service reachable: every setting comes from the folder's files.
    for (const char* name : {"ORSIVO_TOKEN", "SUPABASE_URL", "SUPABASE_ANON_KEY", "ENCRYPTION_KEY", "PERSON_ID"})
      env.erase(name);
    // Overrides any inherited TERM so runs do not depend on the terminal the tests were started
    // from.
    env["TERM"] = "dumb";
    // execve takes NAME=value strings, so env_text owns them for as long as the pointers in c_env
    // are used.
    std::vector<std::string> env_text;
    for (const auto& [name, value] : env) env_text.push_back(name + "=" + value);
    // c_argv and c_env point into argv and env_text, which must stay alive and unchanged until
    // execve; each array ends with the null pointer execve requires.
    std::vector<char*> c_argv, c_env;
    for (auto& a : argv) c_argv.push_back(a.data());
    c_argv.push_back(nullptr);
    for (auto& e : env_text) c_env.push_back(e.data());
    c_env.push_back(nullptr);
    // Converted to strings now, so the child does not build paths after the fork.
    const std::string dir_text = dir.string();
    const std::string err_path = (dir / "stderr.log").string();

    termios mode{};
    // No input flags, so carriage returns are not turned into newlines; tests send "\n"
    // themselves.
    mode.c_iflag = 0;
    mode.c_oflag = 0;  // no "\n" to "\r\n"
    mode.c_cflag = CS8 | CREAD;
    // ISIG lets the VINTR character raise SIGINT in the child. ICANON makes a lone VEOF at the
    // start of a line read as end of input, which the end-of-input test relies on.
    mode.c_lflag = ICANON | ISIG;  // lines as typed, without echo
    // Ctrl+D, the byte the end-of-input test sends.
    mode.c_cc[VEOF] = 4;
    // Ctrl+C; the signal tests use kill instead of typing it.
    mode.c_cc[VINTR] = 3;
    mode.c_cc[VMIN] = 1;
    cfsetispeed(&mode, B38400);
    cfsetospeed(&mode, B38400);

    // forkpty returns 0 in the child and the child's pid in the parent, and stores the terminal's
    // controlling side in master_. On failure it returns -1, and started() reports false.
    pid_ = ::forkpty(&master_, nullptr, &mode, nullptr);
    if (pid_ == 0) {
      // Exit status 126 marks a folder that could not be entered, kept apart from 127 for a
      // program that could not be run.
      if (::chdir(dir_text.c_str()) != 0) ::_exit(126);
      // Standard error goes to a log that is truncated on each run. If the log cannot be opened,
      // the child keeps the terminal as standard error, and its log lines then mix into the output
      // the tests compare.
      const int err = ::open(err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
      if (err >= 0) ::dup2(err, 2);
      ::execve(c_argv[0], c_argv.data(), c_env.data());
      ::_exit(127);
    }
  }
  // Kills and reaps a child whose end exit_code never saw, so no process outlives the test; a
  // child that is already reaped is left alone.
  ~ConsoleProcess() {
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    if (master_ >= 0) ::close(master_);
  }

  // False when forkpty failed, in which case pid_ and master_ are still -1.
  bool started() const { return pid_ > 0 && master_ >= 0; }

  // The output after what earlier calls returned, up to and including `marker`; nullopt when
  // the marker did not come within `seconds`.
  std::optional<std::string> read_until(const std::string& marker, double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    for (;;) {
      // Searches only from consumed_, so a marker returned by an earlier call is not matched
      // again, and text after the marker stays buffered for the next call.
      if (const auto at = output_.find(marker, consumed_); at != std::string::npos) {
        // For example, with output_ "abc>def", consumed_ 0 and marker ">", this returns "abc>" and
        // sets consumed_ to 4.
        std::string part = output_.substr(consumed_, at + marker.size() - consumed_);
        consumed_ = at + marker.size();
        return part;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Each read waits at most the time left. A poll timeout or the end of output returns
      // nullopt, and the partial text stays unconsumed.
      if (left <= 0ms || !read_some(static_cast<int>(left.count()))) return std::nullopt;
    }
  }

  // Everything not yet returned, once the program has closed the terminal.
  std::string read_rest(double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Reads until the terminal reports the end of output or the deadline passes; in either case
    // what has arrived is returned.
    while (std::chrono::steady_clock::now() < deadline) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      // Waits at least 1 ms: rounding can leave zero, and a negative timeout would make poll wait
      // forever.
      if (!read_some(static_cast<int>(std::max<long>(left.count(), 1)))) break;
    }
    std::string rest = output_.substr(consumed_);
    consumed_ = output_.size();
    return rest;
  }

  // A short write fails the test through ASSERT_EQ, which returns from send only; the calling test
  // goes on.
  void send(const std::string& text) { ASSERT_EQ(::write(master_, text.data(), text.size()), (ssize_t)text.size()); }
  // Signals the child directly instead of typing the control character.
  void signal(int sig) { ::kill(pid_, sig); }

  // The exit status, or -1 when the program did not end normally within `seconds`.
  int exit_code(double seconds = 15) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    // Polls without blocking and drains the terminal between checks, so a child blocked on a full
    // output buffer can still finish.
    while (!status_) {
      int status = 0;
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        // Kept so that later calls and the destructor know the child has been reaped.
        status_ = status;
        break;
      }
      if (std::chrono::steady_clock::now() > deadline) return -1;
      read_some(10);
    }
    // A death by signal gives -1, the same value as a timeout.
    return WIFEXITED(*status_) ? WEXITSTATUS(*status_) : -1;
  }

 private:
  // False at the end of the output (the terminal closed) or after `ms` without any.
  bool read_some(int ms) {
    pollfd p{master_, POLLIN, 0};
    // poll returns 0 on timeout and -1 on error; both are treated as "no more output".
    if (::poll(&p, 1, ms) <= 0) return false;
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    if (n <= 0) return false;  // EIO once the child has closed its side
    // Everything read is kept; consumed_ alone marks what callers have already seen.
    output_.append(buffer, static_cast<std::size_t>(n));
    return true;
  }

  pid_t pid_ = -1;
  int master_ = -1;
  // Set once waitpid has reaped the child, and empty while it runs.
  std::optional<int> status_;
  std::string output_;
  // Offset into output_ of the first byte that read_until or read_rest has not yet returned.
  std::size_t consumed_ = 0;
};

// In a folder with no configuration file, the program prints this line before anything else.
const std::string kDefaults = "ℹ️  Using default configuration (no config file found)\n";

// The configuration lines shared by the one-shot status and config outputs, as the defaults print
// them with no service variables set.
const std::string kConfiguration =
    "  cycle_interval: 30\n"
    "  max_cycles: None\n"
    "  auto_restart: True\n"
    "  max_failures: 3\n"
    "  pause_enabled: True\n"
    "  log_level: INFO\n"
    "  orsivo_configured: False\n"
    "  orchestrator_configured: False\n"
    "  node_host_autopilot_configured: False\n"
    "  orchestrator_context_notes: 10\n"
    "  supabase_enabled: False\n"
    "  supabase_configured: False\n"
    "  encryption_configured: False\n"
    "  user_timezone: America/Chicago\n"
    "  server_timezone: UTC\n";

// Both prompts start with a newline and end without one, so read_until stops exactly where the
// program waits for input.
const std::string kPersonPrompt = "\n👤 Please enter your Person ID: ";
const std::string kCommandPrompt = "\nautopilot> ";

class ConsoleTest : public ::testing::Test {
 protected:
  // A fresh folder for each test, used as the child's working directory.
  test::TempDir dir_;
};

TEST_F(ConsoleTest, OneShotCommandsPrintTheirTextsExactly) {
  // Taken from the view itself, so the test checks that the program prints it unchanged.
  const std::string help = AutopilotView::help_text("vantrel-autopilot");
  struct Case {
    std::vector<std::string> args;
    std::string out;
    int code;
  };
  // Commands are matched regardless of case (STATUS, --HELP, Launch), and extra arguments after
  // diagram are ignored. An unknown command is echoed in lower case, followed by the help, and
  // ends with status 1.
  const Case cases[] = {
      {{"help"}, help, 0},
      {{"--HELP"}, help, 0},
      {{"diagram", "ignored"}, AutopilotView::fsm_diagram_text(), 0},
      {{"STATUS"},
       "📊 Engine Status:\n  State: stopped\n  Cycles: 0 (Total: 0)\n  Failures: 0\n  Uptime: 0.0s\n"
       "  Success Rate: 0.0%\n\nConfiguration:\n" + kConfiguration,
       0},
      {{"config"},
       "⚙️  Autopilot Configuration:\n" + kConfiguration +
           "\n🔗 Supabase Status:\n  ⏸️ Disabled\n\n✅ Configuration is valid\n",
       0},
      {{"stop-engine"},
       "🛑 Stopping autopilot engine...\n❌ Failed to stop engine: Engine is already stopped\n"
       "🛑 Engine is already stopped\n",
       0},
      {{"pause-engine"}, "⏸️  Cannot pause engine in state: stopped\n", 0},
      {{"resume-engine"}, "▶️  Cannot resume engine in state: stopped\n", 0},
      {{"reset"}, "🔄 All states reset to 'not started'\n🔄 Autopilot reset to initial state\n🔄 Autopilot reset successfully\n", 0},
      {{"Launch"}, "❓ Unknown command: launch\n" + help, 1},
  };
  // Each case gets a new process. exit_code drains the terminal while it waits, and read_rest then
  // returns the whole output.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.front());
    ConsoleProcess console(c.args, dir_.path());
    ASSERT_TRUE(console.started());
    EXPECT_EQ(console.exit_code(), c.code);
    // The comparison is byte for byte, including the defaults line that every run prints first.
    EXPECT_EQ(console.read_rest(), kDefaults + c.out);
  }
}

TEST_F(ConsoleTest, BannerAndTextsHaveTheirFixedShape) {
  // The banner box is 64 columns wide with both titles centred.
  const std::string banner = AutopilotView::welcome_text();
  // The banner starts with a blank line and ends with eight spaces before its last newline.
  EXPECT_EQ(banner.substr(0, 1), "\n");
  EXPECT_EQ(banner.substr(banner.size() - 9), "        \n");
  EXPECT_NE(banner.find("║                    Vantrel Autopilot FSM                     ║\n"), std::string::npos);
  EXPECT_NE(banner.find("║           Finite State Machine for Vantrel Servers           ║\n"), std::string::npos);
  // Two blanks on the lines between the help's command groups.
  EXPECT_NE(AutopilotView::help_text("p").find("Resume the paused engine\n  \nSingle Cycle Commands:"), std::string::npos);
  // The program name passed to help_text appears in the usage lines.
  EXPECT_NE(AutopilotView::help_text("p").find("  p interactive      # Interactive mode\n"), std::string::npos);
}

TEST_F(ConsoleTest, InteractiveSessionFromPersonIdToQuit) {
  ConsoleProcess console({}, dir_.path());
  ASSERT_TRUE(console.started());
  // Everything up to the first Person ID prompt: the defaults line, the banner and the Person ID
  // notice.
  auto part = console.read_until(kPersonPrompt);
  ASSERT_TRUE(part);
  EXPECT_EQ(*part, kDefaults + AutopilotView::welcome_text() +
                       "\n🔐 Person ID Required\n"
                       "   The autopilot system needs your Person ID to function properly.\n"
                       "   This ID is used to identify your tasks, events, and data.\n" +
                       kPersonPrompt);

  console.send("123456789\n");  // nine characters
  // A short ID gets a warning and the same prompt again, so each answer uses up exactly one prompt
  // in read_until.
  EXPECT_EQ(console.read_until(kPersonPrompt),
            "⚠️  Person ID seems too short. Please verify and try again.\n" + kPersonPrompt);
  // Blanks only are treated as empty after trimming, which gives a different message from the
  // too-short case.
  console.send("   \n");
  EXPECT_EQ(console.read_until(kPersonPrompt), "❌ Person ID cannot be empty. Please try again.\n" + kPersonPrompt);
  console.send(" 1234567890 \n");  // ten, once trimmed
  // Once the ID is accepted, the program tries to load node IDs, which fails without a configured
  // service, and then shows the command prompt.
  EXPECT_EQ(console.read_until(kCommandPrompt),
            "✅ Person ID set successfully: 1234567890\n"
            "📡 Loading node IDs from database...\n"
            "⚠️  Cannot load node IDs - Supabase service not available\n"
            "\n🎮 Interactive Autopilot Mode\n"
            "Commands: start-engine, start-cycle, pause, resume, status, reset, quit\n" +
                kCommandPrompt);

  // Interactive commands ignore case too. HELP here prints the interactive command list, not the
  // one-shot help text.
  console.send("HELP\n");
  EXPECT_EQ(console.read_until(kCommandPrompt),
            "\n📋 Available commands:\n"
            "  start-engine - Start continuous autopilot engine\n"
            "  start-cycle  - Run single autopilot cycle\n"
            "  stop-engine  - Stop the autopilot engine\n"
            "  pause        - Pause the engine\n"
            "  resume       - Resume the engine\n"
            "  status       - Show comprehensive status\n"
            "  reset        - Reset to initial state\n"
            "  help         - Show this help message\n"
            "  quit         - Exit the application\n" +
                kCommandPrompt);
  console.send("pause\n");
  EXPECT_EQ(console.read_until(kCommandPrompt), "⏸️  Cannot pause engine in state: stopped\n" + kCommandPrompt);
  // An empty line counts as an unknown command rather than being skipped, and it still gets a
  // fresh prompt.
  console.send("\n");
  EXPECT_EQ(console.read_until(kCommandPrompt),
            "❓ Unknown command. Type 'help' for available commands.\n" + kCommandPrompt);
  console.send("status\n");
  // Interactive status adds cycle times and the single-cycle state to the engine status the
  // one-shot command prints.
  EXPECT_EQ(console.read_until(kCommandPrompt),
            "\n📊 Engine Status:\n  State: stopped\n  Cycles: 0 (Total: 0)\n  Failures: 0\n  Uptime: 0.0s\n"
            "  Last Cycle: 0.00s\n  Average Cycle: 0.00s\n"
            "\n📊 Single Cycle Status:\n  Running: False\n  Current State: launch\n" +
                kCommandPrompt);
  console.send("quit\n");
  // The goodbye comes after the last prompt, so it is read with read_rest once the program has
  // ended.
  EXPECT_EQ(console.exit_code(), 0);
  EXPECT_EQ(console.read_rest(), "👋 Goodbye!\n");
}

TEST_F(ConsoleTest, EndOfInputAtEitherPromptEndsLikeQuit) {
  // start-cycle gets Ctrl+D at the Person ID prompt; interactive gets it at the command prompt
  // after an accepted ID.
  for (const bool at_person_prompt : {true, false}) {
    SCOPED_TRACE(at_person_prompt ? "Person ID prompt" : "command prompt");
    ConsoleProcess console({at_person_prompt ? "start-cycle" : "interactive"}, dir_.path());
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.read_until(kPersonPrompt));
    if (!at_person_prompt) {
      // Ten characters, the shortest ID accepted in the session test.
      console.send("abcdefghij\n");
      ASSERT_TRUE(console.read_until(kCommandPrompt));
    }
    console.send("\x04");  // end of input on a terminal
    EXPECT_EQ(console.exit_code(), 0);
    // Unlike quit, end of input prints a newline before the goodbye.
    EXPECT_EQ(console.read_rest(), "\n👋 Goodbye!\n");
  }
}

TEST_F(ConsoleTest, TerminationSignalsEndTheProgramWithStatusZero) {
  // At the Person ID prompt (SIGTERM), and while the engine runs (SIGINT).
  dir_.write("app_config.json", R"({"AUTOPILOT_SHUTDOWN_TIMEOUT": "1"})");
  {
    ConsoleProcess console({"start-engine"}, dir_.path());
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.read_until(kPersonPrompt));
    // The engine has not started yet, so the stop reports it as already stopped, and the exit
    // status is still 0.
    console.signal(SIGTERM);
    EXPECT_EQ(console.exit_code(), 0);
    EXPECT_EQ(console.read_rest(),
              "🛑 Stopping autopilot engine...\n❌ Failed to stop engine: Engine is already stopped\n");
    // Signal 15 is SIGTERM. The log line goes to standard error, not to the terminal.
    EXPECT_NE(dir_.read("stderr.log").find(" - autopilot - INFO - Received signal 15, shutting down gracefully..."),
              std::string::npos);
  }
  {
    ConsoleProcess console({"start-engine"}, dir_.path());
    ASSERT_TRUE(console.started());
    ASSERT_TRUE(console.read_until(kPersonPrompt));
    // In this run, answering the Person ID prompt starts the engine.
    console.send("abcdefghij\n");
    // Reads up to the last line of the start messages, so the engine is running before the signal
    // is sent.
    auto part = console.read_until("   Press Ctrl+C to stop gracefully\n");
    ASSERT_TRUE(part);
    EXPECT_NE(part->find("🚀 Starting Autopilot Engine...\n   Configuration: {'cycle_interval': 30, 'max_cycles': None, "
                         "'auto_restart': True, 'max_failures': 3, 'pause_enabled': True, 'log_level': 'INFO', "
                         "'orsivo_configured': False, "),
              std::string::npos)
        << *part;
    EXPECT_NE(part->find("\n" + std::string(60, '=') + "\n✅ Autopilot engine started successfully!\n"),
              std::string::npos);
    // Signal 2 is SIGINT, sent with kill rather than typed.
    console.signal(SIGINT);
    EXPECT_EQ(console.exit_code(), 0);
    const std::string rest = console.read_rest();
    // The cycle under way may print between the two lines.
    const auto stopping = rest.find("🛑 Stopping autopilot engine...\n");
    ASSERT_NE(stopping, std::string::npos) << rest;
    EXPECT_NE(rest.find("✅ Autopilot engine stopped successfully\n", stopping), std::string::npos) << rest;
    const std::string log = dir_.read("stderr.log");
    EXPECT_NE(log.find("Received signal 2, shutting down gracefully..."), std::string::npos);
    // The console's log line format: date, time with milliseconds, component, level, message.
    EXPECT_TRUE(std::regex_search(log, std::regex(R"(\n?\d{4}-\d\d-\d\d \d\d:\d\d:\d\d,\d{3} - autopilot_engine - INFO - Starting autopilot engine\n)")))
        << log;
  }
}

TEST_F(ConsoleTest, SettingThatDoesNotFitItsRuleEndsWithStatusTwo) {
  // A cycle interval that is not a number.
  dir_.write("app_config.json", R"({"AUTOPILOT_CYCLE_INTERVAL": "soon"})");
  ConsoleProcess console({"status"}, dir_.path());
  ASSERT_TRUE(console.started());
  // Status 2 for a setting that breaks its rule.
  EXPECT_EQ(console.exit_code(), 2);
  console.read_rest();
  const std::string log = dir_.read("stderr.log");
  // Exactly one line on standard error: the message naming the key and its quoted value.
  EXPECT_EQ(std::count(log.begin(), log.end(), '\n'), 1) << log;
  EXPECT_NE(log.find("Invalid setting AUTOPILOT_CYCLE_INTERVAL=\"soon\""), std::string::npos) << log;
}

}  // namespace
}  // namespace vantrel
