/*
 * Runs small /bin/sh scripts through run_process, ChildProcess and find_program and checks
 * outcomes, exit codes, signals, captured streams, start errors, timeouts and PATH search. The
 * shell helper builds a ProcessCommand whose argv is sh -c script, with no working directory and
 * no environment additions. The options helper fills RunOptions with stdin text, an optional
 * timeout and a kill grace. TempDir gives a test a private directory that is removed when the test
 * ends. After a timeout, process_gone polls the kernel to confirm that a background grandchild
 * died together with its shell.
 */
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <thread>

#include "core/environment.hpp"
#include "core/process.hpp"

namespace vantrel {
namespace {

using Clock = std::chrono::steady_clock;

ProcessCommand shell(const std::string& script) { return {{"/bin/sh", "-c", script}, {}, {}}; }

// The kill grace, two seconds by default, matters only once a timeout fires.
RunOptions options(std::string stdin_text, std::optional<double> timeout = std::nullopt,
                   double kill_grace = 2.0) {
  RunOptions result;
  result.stdin_text = std::move(stdin_text);
  result.timeout_seconds = timeout;
  result.kill_grace_seconds = kill_grace;
  return result;
}

// Gone, or a zombie nobody is left to reap (containers may lack a reaping init).
bool process_gone(pid_t pid) {
  // 200 tries spaced 10 ms apart give the kernel about two seconds to finish the kill before the
  // helper reports failure.
  for (int i = 0; i < 200; ++i) {
    // Signal 0 delivers nothing and only probes the process; ESRCH means no such process exists
    // any more.
    if (::kill(pid, 0) != 0 && errno == ESRCH) return true;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), {});
    // The command name in /proc/<pid>/stat is wrapped in parentheses and may itself contain ')',
    // so the state letter is read two characters past the last ')', as in "42 (sleep) Z".
    const auto paren = text.rfind(')');
    if (paren != std::string::npos && text.size() > paren + 2 && text[paren + 2] == 'Z')
      return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vantrel-proc-XXXXXX").string();
    // mkdtemp rewrites the XXXXXX in place in the buffer it is given, which is why the string's
    // writable data() is passed.
    path = ::mkdtemp(pattern.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

TEST(Process, ExitCodesSignalsAndOutput) {
  struct Case {
    std::string script;
    ProcessOutcome outcome;
    int exit_code;
    int signal;
  };
  // Each script writes to both streams before it exits or is killed, so the pipes must still be
  // drained even after SIGKILL, and a killed run reports an exit_code of -1 with the signal
  // number.
  const Case cases[] = {
      {"printf out; printf err >&2", ProcessOutcome::exited, 0, 0},
      {"printf out; printf err >&2; exit 3", ProcessOutcome::exited, 3, 0},
      {"printf out; printf err >&2; kill -9 $$", ProcessOutcome::killed, -1, SIGKILL},
  };
  for (const auto& c : cases) {
    const ProcessResult result = run_process(shell(c.script));
    EXPECT_EQ(result.outcome, c.outcome) << c.script << ": " << result.describe();
    EXPECT_EQ(result.exit_code, c.exit_code) << c.script;
    EXPECT_EQ(result.signal, c.signal) << c.script;
    EXPECT_EQ(result.stdout_text, "out") << c.script;
    EXPECT_EQ(result.stderr_text, "err") << c.script;
  }
}

TEST(Process, EnvironmentWorkingDirectoryAndStdin) {
  TempDir dir;
  // These are set in this process's own environment, so the child inherits them; OVERRIDDEN also
  // appears in environment_additions, and the expected "new" shows that the additions win.
  ASSERT_TRUE(environment().set("VANTREL_TEST_INHERITED", "from-facade"));
  ASSERT_TRUE(environment().set("VANTREL_TEST_OVERRIDDEN", "old"));
  // pwd -P resolves symlinks, so the expectation compares against canonical(dir.path); the
  // trailing cat then echoes stdin after the four fields.
  ProcessCommand command = shell(
      "printf '%s|%s|%s|%s|' \"$VANTREL_TEST_INHERITED\" \"$VANTREL_TEST_OVERRIDDEN\" "
      "\"$VANTREL_TEST_ADDED\" \"$(pwd -P)\"; cat");
  command.working_directory = dir.path;
  command.environment_additions = {{"VANTREL_TEST_OVERRIDDEN", "new"},
                                   {"VANTREL_TEST_ADDED", "a b"}};
  const ProcessResult result = run_process(command, options("input\n"));
  environment().unset("VANTREL_TEST_INHERITED");
  environment().unset("VANTREL_TEST_OVERRIDDEN");
  ASSERT_TRUE(result.succeeded()) << result.describe();
  EXPECT_EQ(result.stdout_text,
            "from-facade|new|a b|" + std::filesystem::canonical(dir.path).string() + "|input\n");
}

TEST(Process, LargeOutputsAndInputDoNotStall) {
  // The 1.5 MB of input and 3 MB of stderr are larger than pipe buffers, so the runner has to feed
  // stdin and drain both outputs at once; the 20 s timeout turns a stall into a failure rather
  // than a hang.
  const std::string input(1'500'000, 'i');
  const ProcessResult result =
      run_process(shell("head -c 2000000 /dev/zero >&2; cat; head -c 1000000 /dev/zero >&2"),
                  options(input, 20));
  ASSERT_TRUE(result.succeeded()) << result.describe();
  EXPECT_EQ(result.stderr_text.size(), 3'000'000u);
  EXPECT_EQ(result.stdout_text, input);
}

TEST(Process, OnlyStandardStreamsAreInherited) {
  // The child prints "open" only if this descriptor number survived its exec, so an empty stdout
  // shows that the runner closed every descriptor above the standard three.
  const int leaked = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  ASSERT_GE(leaked, 3);
  const ProcessResult result =
      run_process(shell("[ -e /proc/self/fd/" + std::to_string(leaked) + " ] && echo open"));
  ::close(leaked);
  EXPECT_EQ(result.stdout_text, "");
}

TEST(Process, TimeOutEndsTheWholeGroup) {
  // The second script ignores SIGTERM, so only the SIGKILL that follows the grace ends it.
  for (const std::string trap : {"", "trap '' TERM; "}) {
    const auto started = Clock::now();
    const ProcessResult result =
        run_process(shell(trap + "sleep 30 & echo $!; wait; wait"), options("", 0.3, 0.3));
    EXPECT_LT(Clock::now() - started, std::chrono::seconds(5)) << trap;
    EXPECT_EQ(result.outcome, ProcessOutcome::timed_out) << trap << result.describe();
    // stoi stops at the newline after the pid.
    const pid_t grandchild = std::stoi(result.stdout_text);
    EXPECT_TRUE(process_gone(grandchild)) << trap << " grandchild " << grandchild;
  }
}

TEST(Process, StartFailuresAreReported) {
  TempDir dir;
  const auto not_executable = dir.path / "data.txt";
  std::ofstream(not_executable) << "x";
  struct Case {
    ProcessCommand command;
    std::string error_part;
  };
  // The cases cover a name not found on PATH, a file without the execute bit, a missing working
  // directory and an empty argv, and each error text must name the cause.
  Case cases[] = {
      {{{"vantrel-no-such-program"}, {}, {}}, "vantrel-no-such-program"},
      {{{not_executable.string()}, {}, {}}, "data.txt"},
      {{{"/bin/true"}, dir.path / "missing", {}}, "missing"},
      {{{}, {}, {}}, "no program"},
  };
  for (const auto& c : cases) {
    const ProcessResult result = run_process(c.command);
    EXPECT_EQ(result.outcome, ProcessOutcome::failed_to_start) << c.error_part;
    EXPECT_NE(result.error.find(c.error_part), std::string::npos) << result.error;
  }
  // A ChildProcess whose start failed still answers terminate with a failed_to_start result.
  ChildProcess child({{"vantrel-no-such-program"}, {}, {}});
  ASSERT_TRUE(child.start_error().has_value());
  EXPECT_EQ(child.terminate().outcome, ProcessOutcome::failed_to_start);
}

TEST(Process, FindProgramSearchesPathInOrder) {
  TempDir first, second;
  const auto make = [](const std::filesystem::path& path, mode_t mode) {
    std::ofstream(path) << "#!/bin/sh\n";
    ::chmod(path.c_str(), mode);
  };
  // The first directory comes first in the search path, but its non-executable tool is passed
  // over.
  make(first.path / "tool", 0644);  // not executable: skipped
  make(second.path / "tool", 0755);
  const std::string path = first.path.string() + ":" + second.path.string();
  EXPECT_EQ(find_program("tool", path), second.path / "tool");
  EXPECT_EQ(find_program("tool", first.path.string()), std::nullopt);
  EXPECT_EQ(find_program("sh", "/nonexistent:/bin"), std::filesystem::path("/bin/sh"));
  // A name that already includes a directory is found even with an empty search path.
  EXPECT_EQ(find_program((second.path / "tool").string(), ""), second.path / "tool");
}

TEST(ChildProcess, ConversationOverStdio) {
  ChildProcess child(shell("while read -r line; do echo \"got:$line\"; done; echo bye >&2"));
  ASSERT_FALSE(child.start_error()) << *child.start_error();
  ASSERT_TRUE(child.write_stdin("one\ntwo\n", 5));
  using Status = ChildProcess::LineRead::Status;
  auto line = child.read_stdout_line(5);
  EXPECT_EQ(line.status, Status::line);
  EXPECT_EQ(line.text, "got:one");
  EXPECT_EQ(child.read_stdout_line(5).text, "got:two");
  // No third line was sent, so a 50 ms read times out while the shell waits on read.
  EXPECT_EQ(child.read_stdout_line(0.05).status, Status::timed_out);

  child.close_stdin();
  // Closing stdin ends the read loop, so the shell writes "bye" to stderr and exits, which ends
  // stdout.
  EXPECT_EQ(child.read_stdout_line(5).status, Status::end_of_stream);
  EXPECT_FALSE(child.write_stdin("late\n"));
  const ProcessResult result = child.terminate();
  EXPECT_TRUE(result.succeeded()) << result.describe();
  EXPECT_EQ(child.stderr_tail(), "bye\n");
}

TEST(ChildProcess, TerminateEscalatesAndChattyStderrNeverStalls) {
  // Ignores both the end of its input and SIGTERM, after flooding stderr.
  ChildProcess child(
      shell("trap '' TERM; head -c 300000 /dev/zero >&2; echo ready; "
            "while :; do sleep 1; done"));
  ASSERT_FALSE(child.start_error());
  EXPECT_EQ(child.read_stdout_line(10).text, "ready");
  // While the child is still running, a short wait returns nullopt.
  EXPECT_EQ(child.wait(0.05), std::nullopt);
  const auto started = Clock::now();
  // The child ignores SIGTERM, so after the 0.2 s grace terminate escalates to SIGKILL.
  const ProcessResult result = child.terminate(0.2);
  EXPECT_LT(Clock::now() - started, std::chrono::seconds(3));
  EXPECT_EQ(result.outcome, ProcessOutcome::killed);
  EXPECT_EQ(result.signal, SIGKILL);
  // Of the 300000 bytes written to stderr, only the last 64 KiB are kept, and reading stderr while
  // the child runs is what let it get as far as printing "ready".
  EXPECT_EQ(child.stderr_tail().size(), 64u * 1024u);
  EXPECT_EQ(child.terminate().signal, SIGKILL);  // idempotent
}

}  // namespace
}  // namespace vantrel
