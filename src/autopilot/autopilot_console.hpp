#pragma once
// The autopilot's console program: one command from the command line, or an interactive
// command loop, over a single-run state machine and the continuous engine. Texts for the
// person go to the output stream; the log goes to standard error.
#include <atomic>
#include <iostream>
#include <istream>
#include <memory>
#include <mutex>
#include <ostream>
#include <string>
#include <string_view>

#include "autopilot/autopilot_engine.hpp"
#include "autopilot/autopilot_service.hpp"
#include "core/clock.hpp"
#include "core/json.hpp"

namespace vantrel {

// Standard input ended where the console waited for a line.
struct ConsoleInputEnded {};

// Writes whole lines under one lock, flushed, so the console's, the service's and the
// engine's threads never interleave within a line.
class ConsoleOutput {
 public:
  explicit ConsoleOutput(std::ostream& out) : out_(out) {}
  void line(std::string_view text);
  // Text as it stands (prompts, pre-built blocks), flushed.
  void write(std::string_view text);

 private:
  std::mutex mutex_;
  std::ostream& out_;
};

class AutopilotView {
 public:
  explicit AutopilotView(ConsoleOutput& out, std::string program = "vantrel-autopilot")
      : out_(out), program_(std::move(program)) {}

  void display_welcome();
  void display_help();
  void display_fsm_diagram();

  // The texts as printed, each with its leading empty line and trailing line of eight spaces.
  static std::string welcome_text();
  static std::string help_text(const std::string& program);
  static std::string fsm_diagram_text();

 private:
  ConsoleOutput& out_;
  std::string program_;
};

struct AutopilotConsoleOptions {
  std::shared_ptr<Clock> clock;            // null: system_clock()
  AutopilotServiceOptions service_options;  // the single-run service's collaborators
  AutopilotEngineOptions engine_options;   // the engine and its own service
};

class AutopilotController {
 public:
  AutopilotController(ConsoleOutput& out, std::istream& in, AutopilotConsoleOptions options = {});

  std::string prompt_for_person_id();
  json start();
  void stop();
  json get_status();
  json reset();
  json start_engine();
  json stop_engine();
  json pause_engine() { return autopilot_engine_->pause_engine(); }
  json resume_engine() { return autopilot_engine_->resume_engine(); }
  json get_engine_status() const { return autopilot_engine_->get_engine_status(); }
  std::string engine_state() const { return autopilot_engine_->engine_state(); }

  void run_interactive_mode();
  // Leaves the interactive loop's way: stops a running engine, then says goodbye.
  void quit();
  // What SIGINT and SIGTERM do before the program ends: log, then stop the engine.
  void handle_signal(int signal);

  // The reports of the "status" and "config" commands and of the loop's "status".
  void print_status_report();
  void print_config_report();
  void print_interactive_status();

 private:
  std::string read_line(std::string_view prompt);
  void print_help_list();

  ConsoleOutput& out_;
  std::istream& in_;
  std::shared_ptr<Clock> clock_;
  std::shared_ptr<AutopilotService> autopilot_service_;
  std::unique_ptr<AutopilotEngine> autopilot_engine_;
  std::atomic<bool> is_running_{false};
  bool person_id_shown_ = false;
};

// The whole program over standard input and output; returns the exit status: 0, 1 for an
// unknown command or a fatal error, 2 when a setting does not fit its rule. The caller ends
// the process with end_console_process; SIGINT and SIGTERM end it from their own thread.
int run_autopilot_console(int argc, char** argv);

// Flushes the output and ends the process without waiting for the engine's threads (they do
// not keep the program alive).
[[noreturn]] void end_console_process(int status);

}  // namespace vantrel
