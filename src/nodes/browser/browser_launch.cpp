/*
 * Locates a Chromium-family program, starts it with posix_spawn in a new session with two pipes
 * mapped to the child's descriptors 3 and 4, and tears it down again. BrowserProcess::start picks
 * the program and profile folder, builds the pipes and arguments, and returns a process that owns
 * our pipe ends. stop, also run by the destructor, signals the whole process group, reaps the
 * leader, waits for helpers to go, closes the descriptors and deletes a temporary profile. The
 * helpers here wrap waitid, a /proc scan and mkdtemp for these two paths.
 */
#include "nodes/browser/browser_launch.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/environment.hpp"
#include "core/process.hpp"

namespace vantrel::browser {

namespace fs = std::filesystem;

namespace {

constexpr const char* kMacChrome = "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome";

std::string errno_text(int error) { return std::strerror(error); }

// Resets the descriptor to -1 after closing, so a second call does nothing.
void close_fd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

// The child's ends are moved above 10 first: dup2 onto 3 and 4 must not overwrite a source
// descriptor that happens to be 3 or 4 itself.
int lift_above_ten(int fd) {
  // F_DUPFD_CLOEXEC returns the lowest free descriptor at or above 11, marked close-on-exec, and
  // the original is then closed. The child's dup2 copies on 3 and 4 do not carry that flag, so
  // they survive the exec.
  const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 11);
  ::close(fd);
  return moved;
}

bool has_ended(pid_t pid) {
  siginfo_t info{};
  // WNOWAIT leaves the child waitable, so stop() can still reap it with waitpid, and WNOHANG makes
  // the check immediate. info is zeroed, so si_pid stays 0 while the child runs. EINTR retries;
  // any other error, such as there being no such child, counts as ended.
  while (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) < 0) {
    if (errno != EINTR) return true;
  }
  return info.si_pid == pid;
}

bool wait_ended(pid_t pid, double seconds) {
  // Polls every 10 ms until the child has ended or `seconds` pass; 2.0 seconds allow about 200
  // checks.
  const auto deadline = std::chrono::steady_clock::now() +
                        std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds));
  while (!has_ended(pid)) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Whether a process of group `group` is still running (zombies do not count).
bool group_has_live_members(pid_t group) {
#ifdef __linux__
  std::error_code ec;
  // Scans each numeric /proc entry. If /proc cannot be opened, the error code leaves the loop
  // empty, which reads as no live member.
  for (const auto& entry : fs::directory_iterator("/proc", ec)) {
    const std::string name = entry.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // "pid (comm) state ppid pgrp ...": comm may hold blanks, so read after its last ')'.
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    char state = 0;
    long parent = 0, pgrp = 0;
    // Zombie (Z) and dead (X) entries are skipped, since they no longer run.
    if (rest >> state >> parent >> pgrp && pgrp == group && state != 'Z' && state != 'X') {
      return true;
    }
  }
  return false;
#else
  // Signal 0 sends nothing; it only tests whether some process of the group can be signalled.
  return ::kill(-group, 0) == 0;
#endif
}

std::optional<fs::path> make_temp_profile(std::string& error) {
  // mkdtemp replaces the six X's in place with a unique suffix and creates the folder with
  // owner-only permissions, so `pattern` ends up holding the folder's path.
  std::string pattern = (fs::temp_directory_path() / "vantrel-browser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    error = "cannot create a browser profile folder: " + errno_text(errno);
    return std::nullopt;
  }
  return fs::path(pattern);
}

// The pointers refer into `texts`, which must stay alive and unchanged while they are used; the
// trailing nullptr ends the argv or envp list.
std::vector<char*> pointers(std::vector<std::string>& texts) {
  std::vector<char*> result;
  for (auto& text : texts) result.push_back(text.data());
  result.push_back(nullptr);
  return result;
}

}  // namespace

std::optional<fs::path> find_browser() {
  // A set, non-empty variable decides alone: if it names nothing executable, the result is empty
  // and the usual places are not searched.
  if (auto configured = environment().get(kBrowserPathVariable); configured && !configured->empty()) {
    return find_program(*configured);
  }
#ifdef __APPLE__
  if (auto chrome = find_program(kMacChrome)) return chrome;
#endif
  for (const char* name : {"chromium", "chromium-browser", "google-chrome", "google-chrome-stable"}) {
    if (auto found = find_program(name)) return found;
  }
  return std::nullopt;
}

std::vector<std::string> browser_arguments(const LaunchOptions& options, const fs::path& profile,
                                           bool as_root) {
  std::vector<std::string> args = {
      "--remote-debugging-pipe",
      "--user-data-dir=" + profile.string(),
      // Nothing of its own on the network, no first-run or default-browser screens.
      "--no-first-run",
      "--no-default-browser-check",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      "--disable-default-apps",
      "--disable-extensions",
      "--disable-client-side-phishing-detection",
      "--disable-domain-reliability",
      "--disable-breakpad",
      "--disable-search-engine-choice-screen",
      "--disable-features=NetworkTimeServiceQuerying,Translate,MediaRouter,OptimizationHints,"
      "AutofillServerCommunication,CertificateTransparencyComponentUpdater",
      "--metrics-recording-only",
      "--no-pings",
      "--password-store=basic",
      "--use-mock-keychain",
      // No "unsupported flag" bar above the page the agent looks at.
      "--test-type",
      "--noerrdialogs",
      "--hide-crash-restore-bubble",
      // Pages the agent clicks may open tabs; the agent follows them.
      "--disable-popup-blocking",
      "--disable-dev-shm-usage",
      "--window-size=" + std::to_string(options.window_width) + "," +
          std::to_string(options.window_height),
  };
  // Chromium refuses to run its sandbox as root.
  if (as_root) args.push_back("--no-sandbox");
  if (options.headless) args.push_back("--headless=new");
  // Extra arguments come after the built-in flags, and about:blank comes last, so the browser
  // opens on an empty page.
  args.insert(args.end(), options.extra_args.begin(), options.extra_args.end());
  args.push_back("about:blank");
  return args;
}

std::unique_ptr<BrowserProcess> BrowserProcess::start(const LaunchOptions& options,
                                                      std::string& error) {
  // An explicit executable is resolved by find_program alone; find_browser() is searched only when
  // none is given.
  auto program = options.executable ? find_program(options.executable->string()) : find_browser();
  if (!program) {
    error = options.executable ? "browser not found or not executable: " + options.executable->string()
                               : "no Chromium-family browser found (set " +
                                     std::string(kBrowserPathVariable) + ")";
    return nullptr;
  }
  std::unique_ptr<BrowserProcess> process(new BrowserProcess());
  // A kept profile folder is created if missing (errors are ignored) and is never removed;
  // otherwise a temporary one is made and marked for removal by stop().
  if (options.user_data_dir) {
    std::error_code ec;
    fs::create_directories(*options.user_data_dir, ec);
    process->profile_ = *options.user_data_dir;
  } else {
    auto temp = make_temp_profile(error);
    if (!temp) return nullptr;
    process->profile_ = *temp;
    process->remove_profile_ = true;
  }

  int to_child[2], from_child[2];
  // Both pipes are close-on-exec, so no end reaches the child directly; the child gets only the
  // copies the dup2 actions place on 3 and 4.
  if (::pipe2(to_child, O_CLOEXEC) != 0) {
    error = "cannot create a pipe: " + errno_text(errno);
    return nullptr;  // the destructor removes the profile
  }
  if (::pipe2(from_child, O_CLOEXEC) != 0) {
    error = "cannot create a pipe: " + errno_text(errno);
    ::close(to_child[0]);
    ::close(to_child[1]);
    return nullptr;
  }
  // The child's ends (command read, reply write) are lifted, while our ends stay in the object,
  // which closes them in stop().
  int child_reads = lift_above_ten(to_child[0]);
  int child_writes = lift_above_ten(from_child[1]);
  process->command_fd_ = to_child[1];
  process->reply_fd_ = from_child[0];

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdin is always /dev/null; stdout and stderr go there too unless show_browser_output is set.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  if (!options.show_browser_output) {
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  }
  posix_spawn_file_actions_adddup2(&actions, child_reads, 3);
  posix_spawn_file_actions_adddup2(&actions, child_writes, 4);
  // Every descriptor from 5 up is closed in the child, leaving only 0 to 4.
  posix_spawn_file_actions_addclosefrom_np(&actions, 5);

  posix_spawnattr_t attributes;
  posix_spawnattr_init(&attributes);
  sigset_t no_signals, all_signals;
  sigemptyset(&no_signals);
  sigfillset(&all_signals);
  // The child starts with no blocked signals and every signal at its default action, whatever this
  // process has set.
  posix_spawnattr_setsigmask(&attributes, &no_signals);
  posix_spawnattr_setsigdefault(&attributes, &all_signals);
  // A session of its own, so the whole browser (renderers, GPU, zygote) can be signalled at once.
  posix_spawnattr_setflags(&attributes,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<std::string> args = {program->string()};
  // --no-sandbox is added when this process runs with effective user id 0.
  for (auto& arg : browser_arguments(options, process->profile_, ::geteuid() == 0)) {
    args.push_back(std::move(arg));
  }
  std::vector<std::string> env_lines;
  // The child's environment is the snapshot of environment(), written as NAME=value strings.
  for (const auto& [name, value] : environment().snapshot()) env_lines.push_back(name + "=" + value);
  std::vector<char*> argv = pointers(args);
  std::vector<char*> envp = pointers(env_lines);
  const int rc = ::posix_spawn(&process->pid_, program->c_str(), &actions, &attributes,
                               argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  ::close(child_reads);
  ::close(child_writes);
  // The child's ends were closed in the parent after the spawn call in either outcome.
  if (rc != 0) {
    // pid_ is reset so stop() signals no one; the destructor still closes our ends and removes a
    // temporary profile.
    process->pid_ = -1;
    error = "cannot start " + program->string() + ": " + errno_text(rc);
    return nullptr;
  }
  return process;
}

BrowserProcess::~BrowserProcess() { stop(); }

bool BrowserProcess::wait_for_exit(double seconds) {
  // With no child (pid_ not positive) it returns true at once.
  return pid_ <= 0 || wait_ended(pid_, seconds);
}

void BrowserProcess::stop(double grace_seconds) {
  if (pid_ > 0) {
    // SIGTERM goes to the whole group through the negative pid; if the leader has not ended after
    // grace_seconds, SIGKILL follows.
    if (!has_ended(pid_)) {
      ::kill(-pid_, SIGTERM);
      if (!wait_ended(pid_, grace_seconds)) ::kill(-pid_, SIGKILL);
    }
    // The group id stays reserved until the leader is reaped, so this reaches only helpers
    // the browser left behind.
    ::kill(-pid_, SIGKILL);
    // Reaps the leader, retrying on EINTR; after this the group id can be reused, which is why the
    // group is killed before this point.
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    // The helpers die asynchronously; their zombies belong to init, which may be slow to reap.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    // Waits up to 3 seconds for group members to go; on Linux zombies do not count, so only
    // helpers that are still running keep it waiting.
    while (group_has_live_members(pid_) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    // A pid_ of -1 makes a second stop() skip the signalling, and the -1 descriptors and the
    // cleared flag make the rest of it do nothing.
    pid_ = -1;
  }
  close_fd(command_fd_);
  close_fd(reply_fd_);
  // Only a profile that start() made as temporary is deleted, and errors from remove_all are
  // ignored.
  if (remove_profile_ && !profile_.empty()) {
    std::error_code ec;
    fs::remove_all(profile_, ec);
    remove_profile_ = false;
  }
}

}  // namespace vantrel::browser
