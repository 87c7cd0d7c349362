/*
 * Runs the autopilot console: a locked output stream, a view that prints fixed texts, and a
 * controller that drives an AutopilotService for single cycles and an AutopilotEngine for
 * continuous runs. run_autopilot_console loads the settings, installs the stop-signal handler,
 * builds one controller and runs either one command-line command or the interactive loop. A single
 * cycle, the engine and the interactive loop each first settle the Person ID through
 * prompt_for_person_id. A signal and the normal end both finish through finish_process while
 * holding exit_mutex, which flushes streams and loggers and ends the process without running
 * destructors.
 */
#include "autopilot/autopilot_console.hpp"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <sstream>

#include "config/autopilot_config.hpp"
#include "config/setup_config.hpp"
#include "core/log.hpp"
#include "core/stop_signals.hpp"
#include "services/python_repr.hpp"
#include "services/supabase_state_service.hpp"

namespace vantrel {
namespace {

std::shared_ptr<spdlog::logger> logger() { return get_logger("autopilot"); }

const std::string kRule(60, '=');
// The display texts end with a line of eight blanks, as the person has always seen them.
constexpr std::string_view kTrailer = "        \n";

// Strips leading and trailing blanks; all-blank or empty input gives an empty string, and "  ab
// \n" gives "ab".
std::string trim(std::string_view text) {
  constexpr std::string_view blanks = " \t\r\n\f\v";
  const auto b = text.find_first_not_of(blanks);
  if (b == std::string_view::npos) return {};
  return std::string(text.substr(b, text.find_last_not_of(blanks) - b + 1));
}

// Lowercases only ASCII capitals; other bytes, including UTF-8 sequences, pass through unchanged.
std::string lower(std::string text) {
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return text;
}

// Formats as YYYY-MM-DD HH:MM:SS in local time, 19 characters, which fits the 32-byte buffer;
// localtime_r avoids the shared static result of localtime.
std::string local_time_text(Clock::time_point t) {
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buffer[32];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &tm);
  return buffer;
}

// Anything not numeric, including null, reads as 0.
double number(const json& value) { return value.is_number() ? value.get<double>() : 0.0; }

// Display text of any JSON value, as SetupConfig renders it.
std::string text_of(const json& value) { return SetupConfig::text_form(value); }

json error_record(const std::string& message) { return json{{"status", "error"}, {"message", message}}; }

// The engine-status lines common to both status reports, up to the line before the last error.
std::string engine_status_head(const json& status) {
  // Uptime is shown with one decimal, so 12.36 seconds prints as 12.4s; the other fields go
  // through text_of unchanged.
  return "📊 Engine Status:\n  State: " + text_of(status["engine_state"]) + "\n  Cycles: " +
         text_of(status["cycle_count"]) + " (Total: " + text_of(status["total_cycles"]) + ")\n  Failures: " +
         text_of(status["consecutive_failures"]) + "\n" +
         fmt::format("  Uptime: {:.1f}s\n", number(status["uptime_seconds"]));
}

std::string last_error_line(const json& status) {
  const json& error = status["last_error"];
  // A null or empty-string last error prints no line at all.
  if (error.is_null() || (error.is_string() && error.get_ref<const std::string&>().empty())) return "";
  return "  Last Error: " + text_of(error) + "\n";
}

std::string rows_of(const json& entries) {
  std::string out;
  // One indented key: value row per member, in the object's iteration order.
  for (auto it = entries.begin(); it != entries.end(); ++it) out += "  " + it.key() + ": " + text_of(it.value()) + "\n";
  return out;
}

}  // namespace

// ---------------------------------------------------------------- output

void ConsoleOutput::line(std::string_view text) {
  // Each write holds the mutex and flushes, so lines from the service and engine sinks and from
  // the main thread do not interleave and appear at once.
  std::lock_guard lock(mutex_);
  out_ << text << '\n' << std::flush;
}

// Like line but adds no newline; used for prompts and for blocks that carry their own newlines.
void ConsoleOutput::write(std::string_view text) {
  std::lock_guard lock(mutex_);
  out_ << text << std::flush;
}

// ---------------------------------------------------------------- view

std::string AutopilotView::welcome_text() {
  return std::string("\n") +
         "╔══════════════════════════════════════════════════════════════╗\n"
         "║                    Vantrel Autopilot FSM                     ║\n"
         "║           Finite State Machine for Vantrel Servers           ║\n"
         "╚══════════════════════════════════════════════════════════════╝\n" +
         std::string(kTrailer);
}

// program fills the usage line and each example line.
std::string AutopilotView::help_text(const std::string& program) {
  return "\nUsage: " + program +
         " [command]\n"
         "\n"
         "Engine Commands:\n"
         "  start-engine    Start the continuous autopilot engine\n"
         "  stop-engine     Stop the autopilot engine\n"
         "  pause-engine    Pause the engine (after current cycle)\n"
         "  resume-engine   Resume the paused engine\n"
         "  \n"
         "Single Cycle Commands:\n"
         "  start-cycle     Run a single autopilot cycle\n"
         "  start           Alias for start-cycle\n"
         "  \n"
         "Information Commands:\n"
         "  status          Show comprehensive engine and cycle status\n"
         "  config          Show current configuration\n"
         "  reset           Reset autopilot to initial state\n"
         "  diagram         Show FSM diagram\n"
         "  interactive     Run in interactive mode\n"
         "  help            Show this help message\n"
         "\n"
         "Examples:\n"
         "  " + program + " start-engine     # Start continuous engine\n"
         "  " + program + " start-cycle      # Run single cycle\n"
         "  " + program + " status           # Check status\n"
         "  " + program + " interactive      # Interactive mode\n"
         "  " + program + " config           # Show configuration\n" +
         std::string(kTrailer);
}

std::string AutopilotView::fsm_diagram_text() {
  return std::string("\n") +
         "FSM Flow:\n"
         "┌─────────────────┐\n"
         "│     Launch      │\n"
         "└─────────┬───────┘\n"
         "          │\n"
         "          ▼\n"
         "┌─────────────────┐\n"
         "│ Download Data   │\n"
         "│ into Cache      │\n"
         "└─────────┬───────┘\n"
         "          │\n"
         "          ▼\n"
         "    ┌─────────────┐     ┌──────────────────┐\n"
         "    │ Data Branch │     │ Event Branch     │\n"
         "    │             │     │                  │\n"
         "    │ • Tasks     │     │ • Create Events  │\n"
         "    │ • Workflows │     │ • Schedule Event │\n"
         "    │ • Notes     │     │ • Cleanup Event  │\n"
         "    │ • Account   │     │ • Reflection     │\n"
         "    │ • History   │     │   Event          │\n"
         "    │ • Schedule  │     │                  │\n"
         "    └─────────────┘     └──────────────────┘\n"
         "          │                       │\n"
         "          └───────────┬───────────┘\n"
         "                      ▼\n"
         "          ┌─────────────────────┐\n"
         "          │ Execute Events for  │\n"
         "          │ Current Session     │\n"
         "          └─────────┬───────────┘\n"
         "                    │\n"
         "                    ▼\n"
         "          ┌─────────────────────┐\n"
         "          │       Rest          │\n"
         "          └─────────────────────┘\n" +
         std::string(kTrailer);
}

// Written without an added newline because each text already ends with kTrailer.
void AutopilotView::display_welcome() { out_.write(welcome_text()); }
void AutopilotView::display_help() { out_.write(help_text(program_)); }
void AutopilotView::display_fsm_diagram() { out_.write(fsm_diagram_text()); }

// ---------------------------------------------------------------- controller

AutopilotController::AutopilotController(ConsoleOutput& out, std::istream& in, AutopilotConsoleOptions options)
    : out_(out), in_(in), clock_(options.clock ? std::move(options.clock) : system_clock()) {
  // Every line the service or engine prints goes through out.line, so the ConsoleOutput must
  // outlive the controller.
  auto sink = [&out](std::string_view line) { out.line(line); };
  AutopilotServiceOptions service_options = std::move(options.service_options);
  // Only settings the caller left empty are filled, so a clock or output passed in the options
  // wins over the controller's own.
  if (!service_options.clock) service_options.clock = clock_;
  if (!service_options.output) service_options.output = sink;
  autopilot_service_ = std::make_shared<AutopilotService>(true, std::move(service_options));
  AutopilotEngineOptions engine_options = std::move(options.engine_options);
  if (!engine_options.clock) engine_options.clock = clock_;
  // The engine's output sink lives in its nested service options.
  if (!engine_options.service_options.output) engine_options.service_options.output = sink;
  autopilot_engine_ = std::make_unique<AutopilotEngine>(std::move(engine_options));
  logger()->info("AutopilotController initialized");
}

// Shows the prompt without a newline; end of input or a read failure throws ConsoleInputEnded,
// which the interactive loop and run_autopilot_console treat as quit.
std::string AutopilotController::read_line(std::string_view prompt) {
  out_.write(prompt);
  std::string line;
  if (!std::getline(in_, line)) throw ConsoleInputEnded{};
  return line;
}

// With a PERSON_ID in the settings it is returned directly, announced only on the first call for
// this controller, and node IDs are loaded when either node setting is empty. Otherwise the user
// is asked until an acceptable ID is set.
std::string AutopilotController::prompt_for_person_id() {
  const auto settings = AutopilotConfig::settings();
  if (!settings.PERSON_ID.empty()) {
    if (!person_id_shown_) {
      out_.line("📋 Using PERSON_ID: " + settings.PERSON_ID);
      if (settings.NODE_ID.empty() || settings.NODE_HOST_AUTOPILOT_ID.empty()) {
        out_.line("📡 Loading node IDs from database...");
        std::ostringstream lines;
        // load_node_ids prints into a string stream so its lines reach the console as one locked
        // write.
        AutopilotConfig::load_node_ids("", lines);
        out_.write(lines.str());
      }
      person_id_shown_ = true;
    }
    return settings.PERSON_ID;
  }
  out_.line("\n🔐 Person ID Required");
  out_.line("   The autopilot system needs your Person ID to function properly.");
  out_.line("   This ID is used to identify your tasks, events, and data.");
  for (;;) {
    // read_line sits outside the try, so end of input leaves the loop as ConsoleInputEnded instead
    // of being reported as a setting error.
    const std::string person_id = trim(read_line("\n👤 Please enter your Person ID: "));
    try {
      if (person_id.empty()) {
        out_.line("❌ Person ID cannot be empty. Please try again.");
        continue;
      }
      // Length is checked after trimming: "abc123" has 6 characters and is refused, while anything
      // of 10 or more goes on to set_person_id.
      if (person_id.size() < 10) {
        out_.line("⚠️  Person ID seems too short. Please verify and try again.");
        continue;
      }
      // If set_person_id or load_node_ids throws, the message is shown and the question repeats.
      AutopilotConfig::set_person_id(person_id);
      out_.line("✅ Person ID set successfully: " + person_id);
      out_.line("📡 Loading node IDs from database...");
      std::ostringstream lines;
      AutopilotConfig::load_node_ids(person_id, lines);
      out_.write(lines.str());
      person_id_shown_ = true;
      return person_id;
    } catch (const std::exception& e) {
      out_.line(std::string("❌ Error setting Person ID: ") + e.what());
      out_.line("Please try again.");
    }
  }
}

// Runs one cycle after a banner with the start time. Any std::exception from the Person ID step or
// the cycle is printed and logged, clears the running flag through stop, and comes back as a
// record with status error and the message.
json AutopilotController::start() {
  out_.line(kRule);
  out_.line("🤖 Vantrel Autopilot FSM");
  out_.line("   Autopilot finite state machine for vantrel servers");
  out_.line("   Started at: " + local_time_text(clock_->now()));
  out_.line(kRule);
  try {
    prompt_for_person_id();
    // Set before the cycle runs and left true after success; stop, reset and stop_engine clear it.
    is_running_ = true;
    json outcome = autopilot_service_->start_autopilot();
    out_.line("\n" + kRule);
    out_.line("✅ Autopilot cycle completed successfully!");
    out_.line(kRule);
    return outcome;
  } catch (const std::exception& e) {
    out_.line(std::string("\n❌ Error occurred: ") + e.what());
    logger()->error("Error in autopilot: {}", e.what());
    stop();
    return error_record(e.what());
  }
}

// Only clears the flag and reports; no engine or service is told to stop.
void AutopilotController::stop() {
  is_running_ = false;
  out_.line("🛑 Autopilot stopped");
  logger()->info("Autopilot stopped");
}

json AutopilotController::get_status() {
  return json{{"is_running", is_running_.load()},
              {"current_state", autopilot_service_->get_current_state()},
              {"session_summary", autopilot_service_->get_session_summary()}};
}

// The flag is cleared after the service reset, whatever message the reset returns.
json AutopilotController::reset() {
  json outcome = autopilot_service_->reset_autopilot();
  is_running_ = false;
  return outcome;
}

// After a successful start it blocks, checking engine_state once a second through the controller's
// clock, until the engine is stopped or in error, so the start-engine command returns only then. A
// stop signal ends that wait through on_signal, which stops the engine and ends the process.
json AutopilotController::start_engine() {
  try {
    prompt_for_person_id();
    out_.line("🚀 Starting Autopilot Engine...");
    out_.line("   Configuration: " + python_repr(AutopilotConfig::get_config_summary()));
    out_.line(kRule);
    json outcome = autopilot_engine_->start_engine();
    // A missing status counts as failure, and the outcome is returned without waiting.
    if (outcome.value("status", "") == "success") {
      out_.line("✅ Autopilot engine started successfully!");
      out_.line("   Press Ctrl+C to stop gracefully");
      is_running_ = true;
      for (;;) {
        const std::string state = autopilot_engine_->engine_state();
        if (state == "stopped" || state == "error") break;
        clock_->sleep_for(std::chrono::seconds(1));
      }
    }
    return outcome;
  } catch (const std::exception& e) {
    out_.line(std::string("❌ Failed to start engine: ") + e.what());
    logger()->error("Failed to start engine: {}", e.what());
    return error_record(e.what());
  }
}

// The running flag is cleared whether or not the engine reports success; the failure line carries
// the engine's message.
json AutopilotController::stop_engine() {
  out_.line("🛑 Stopping autopilot engine...");
  json outcome = autopilot_engine_->stop_engine();
  is_running_ = false;
  const std::string message = outcome.value("message", "");
  if (outcome.value("status", "") == "success") {
    out_.line("✅ Autopilot engine stopped successfully");
  } else {
    out_.line("❌ Failed to stop engine: " + message);
  }
  return outcome;
}

// Stops the engine in any state other than stopped, error included, before saying goodbye.
void AutopilotController::quit() {
  if (autopilot_engine_->engine_state() != "stopped") {
    out_.line("Stopping engine before exit...");
    stop_engine();
  }
  out_.line("👋 Goodbye!");
}

// Called from on_signal, which ends the process right after, so only stop_engine's own lines are
// printed.
void AutopilotController::handle_signal(int signal) {
  logger()->info("Received signal {}, shutting down gracefully...", signal);
  stop_engine();
}

void AutopilotController::print_help_list() {
  out_.write(
      "\n📋 Available commands:\n"
      "  start-engine - Start continuous autopilot engine\n"
      "  start-cycle  - Run single autopilot cycle\n"
      "  stop-engine  - Stop the autopilot engine\n"
      "  pause        - Pause the engine\n"
      "  resume       - Resume the engine\n"
      "  status       - Show comprehensive status\n"
      "  reset        - Reset to initial state\n"
      "  help         - Show this help message\n"
      "  quit         - Exit the application\n");
}

void AutopilotController::print_interactive_status() {
  const json engine = get_engine_status();
  const json single = get_status();
  const json& stats = engine["cycle_stats"];
  out_.write("\n" + engine_status_head(engine) +
             fmt::format("  Last Cycle: {:.2f}s\n  Average Cycle: {:.2f}s\n", number(stats["last_cycle_time"]),
                         number(stats["average_cycle_time"])) +
             last_error_line(engine) + "\n📊 Single Cycle Status:\n  Running: " + text_of(single["is_running"]) +
             "\n  Current State: " + text_of(single["current_state"]) + "\n");
}

void AutopilotController::print_status_report() {
  const json engine = get_engine_status();
  const json& stats = engine["cycle_stats"];
  // Success rate in percent: 3 successful of 4 total gives 75.0%; with no cycles the divisor is 1,
  // so a total of 0 gives 0.0% instead of a division by zero.
  const double rate = number(stats["successful_cycles"]) / std::max(1.0, number(stats["total_cycles"])) * 100;
  out_.write(engine_status_head(engine) + fmt::format("  Success Rate: {:.1f}%\n", rate) + last_error_line(engine) +
             "\nConfiguration:\n" + rows_of(engine["configuration"]));
}

void AutopilotController::print_config_report() {
  const json summary = AutopilotConfig::get_config_summary();
  std::string text = "⚙️  Autopilot Configuration:\n" + rows_of(summary) + "\n🔗 Supabase Status:\n";
  const bool enabled = summary.value("supabase_enabled", false);
  const bool configured = summary.value("supabase_configured", false);
  if (enabled && configured) {
    // The lines so far are written before the connection test so they appear while it runs;
    // clearing text keeps them from being written twice.
    out_.write(text + "  ✅ Enabled and configured\n");
    text.clear();
    try {
      // An exception from constructing the service or from the test becomes a warning line rather
      // than ending the report.
      SupabaseStateService store;
      text += store.test_connection() ? "  ✅ Connection successful\n" : "  ❌ Connection failed\n";
    } catch (const std::exception& e) {
      text += std::string("  ⚠️ Connection test error: ") + e.what() + "\n";
    }
  } else if (enabled) {
    text += "  ⚠️ Enabled but not configured (missing URL or API key)\n";
  } else {
    text += "  ⏸️ Disabled\n";
  }
  const ConfigValidation validation = AutopilotConfig::validate_config();
  if (!validation.errors.empty()) {
    text += "\n❌ Configuration errors:\n";
    // Only validation errors are listed here; the report calls the configuration valid exactly
    // when there are none.
    for (const auto& error : validation.errors) text += "  - " + error + "\n";
  } else {
    text += "\n✅ Configuration is valid\n";
  }
  out_.write(text);
}

// Settles the Person ID first; if input ends there, ConsoleInputEnded reaches
// run_autopilot_console, which quits. Commands are trimmed and lowercased, so "  STATUS " works,
// and the names differ from the command line: pause and resume instead of pause-engine and
// resume-engine.
void AutopilotController::run_interactive_mode() {
  prompt_for_person_id();
  out_.line("\n🎮 Interactive Autopilot Mode");
  out_.line("Commands: start-engine, start-cycle, pause, resume, status, reset, quit");
  for (;;) {
    std::string command;
    try {
      command = lower(trim(read_line("\nautopilot> ")));
    } catch (const ConsoleInputEnded&) {
      // The end of the input is taken as "quit", so a piped script ends cleanly.
      out_.write("\n");
      command = "quit";
    }
    // Any std::exception from a command is printed and the loop asks for the next one.
    try {
      if (command == "start-engine") {
        start_engine();
      } else if (command == "start-cycle" || command == "start") {
        start();
      } else if (command == "stop-engine") {
        out_.line("🛑 " + stop_engine().value("message", ""));
      } else if (command == "pause") {
        out_.line("⏸️  " + pause_engine().value("message", ""));
      } else if (command == "resume") {
        out_.line("▶️  " + resume_engine().value("message", ""));
      } else if (command == "status") {
        print_interactive_status();
      } else if (command == "reset") {
        out_.line("🔄 " + reset().value("message", ""));
      } else if (command == "quit" || command == "exit" || command == "q") {
        quit();
        return;
      } else if (command == "help") {
        print_help_list();
      } else {
        out_.line("❓ Unknown command. Type 'help' for available commands.");
      }
    } catch (const std::exception& e) {
      out_.line(std::string("❌ Error: ") + e.what());
    }
  }
}

// ---------------------------------------------------------------- program

namespace {

// Function-local static so on_signal and run_autopilot_console share one ConsoleOutput, built on
// first use.
ConsoleOutput& standard_output() {
  static ConsoleOutput out(std::cout);
  return out;
}

// Set once the controller exists; until then a signal only prints a farewell.
std::atomic<AutopilotController*> g_controller{nullptr};

// Held by a signal's shutdown until the process ends, so that the main thread, seeing the
// engine stopped, cannot end the process before the shutdown has printed its lines.
std::mutex& exit_mutex() {
  static std::mutex mutex;
  return mutex;
}

// Flushes the standard streams and every registered spdlog logger by hand, because std::_Exit runs
// no destructors, atexit handlers or stream flushes; the controller, never deleted, and its engine
// threads are not torn down.
[[noreturn]] void finish_process(int status) {
  std::cout.flush();
  std::cerr.flush();
  spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
  std::_Exit(status);
}

void on_signal(int signal) {
  // Locked and never released: a second signal, or end_console_process on the main thread, then
  // blocks on the mutex while this shutdown runs to finish_process.
  exit_mutex().lock();
  if (AutopilotController* controller = g_controller.load()) {
    controller->handle_signal(signal);
  } else {
    standard_output().line("\n👋 Autopilot application terminated by user");
  }
  finish_process(0);
}

}  // namespace

// Taking exit_mutex makes a normal end wait for a signal shutdown already in progress; that
// shutdown ends the process itself.
void end_console_process(int status) {
  exit_mutex().lock();
  finish_process(status);
}

// Returns 2 when the settings failed to load, 1 for an unknown command or an uncaught
// std::exception, otherwise 0.
int run_autopilot_console(int argc, char** argv) {
  configure_logging(LogStyle::autopilot, spdlog::level::info);
  // A setting that does not fit its rule has been logged as one error line by the loader.
  if (!AutopilotConfig::load_errors().empty()) return 2;
  on_stop_signals(on_signal);

  ConsoleOutput& out = standard_output();
  // The command is lowercased, so START-ENGINE works; no argument means the interactive loop.
  const std::string command = argc > 1 ? lower(argv[1]) : "";
  try {
    AutopilotView view(out);
    // Never destroyed: the engine's threads may outlive the command, and they do not keep the
    // program alive (end_console_process).
    auto* controller = new AutopilotController(out, std::cin);
    g_controller = controller;
    try {
      if (command.empty() || command == "interactive") {
        view.display_welcome();
        controller->run_interactive_mode();
      } else if (command == "start-engine") {
        view.display_welcome();
        controller->start_engine();
      } else if (command == "start-cycle" || command == "start") {
        view.display_welcome();
        controller->start();
      } else if (command == "stop-engine") {
        out.line("🛑 " + controller->stop_engine().value("message", ""));
      } else if (command == "pause-engine") {
        out.line("⏸️  " + controller->pause_engine().value("message", ""));
      } else if (command == "resume-engine") {
        out.line("▶️  " + controller->resume_engine().value("message", ""));
      } else if (command == "status") {
        controller->print_status_report();
      } else if (command == "reset") {
        out.line("🔄 " + controller->reset().value("message", ""));
      } else if (command == "config") {
        controller->print_config_report();
      } else if (command == "diagram") {
        view.display_fsm_diagram();
      } else if (command == "help" || command == "-h" || command == "--help") {
        view.display_help();
      } else {
        out.line("❓ Unknown command: " + command);
        view.display_help();
        // An unknown command shows the help and gives status 1.
        return 1;
      }
    } catch (const ConsoleInputEnded&) {
      // Input ended at the Person ID prompt: the same end as "quit".
      out.write("\n");
      controller->quit();
    }
    return 0;
  } catch (const std::exception& e) {
    // Reached by exceptions from building the controller or from a command that did not catch them
    // itself.
    out.line(std::string("❌ Fatal error: ") + e.what());
    logger()->error("Fatal error in autopilot application: {}", e.what());
    return 1;
  }
}

}  // namespace vantrel
