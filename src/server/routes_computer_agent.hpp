#pragma once
// The computer agent's API under /api/computer_agent/, behind the login layer: record a skill
// (recorder, then converter, as child processes), list the saved skills, save the pending replay
// script as a named skill, and replay a skill with the user's own `python`.
//
// Everything lives in the drive `vdrive` of the working directory (skills/tidewright_store.hpp);
// the children run there too, so the relative paths they write resolve to the same drive.
#include <filesystem>
#include <memory>
#include <optional>

#include "core/clock.hpp"
#include "server/login.hpp"
#include "server/web_app.hpp"

namespace vantrel {

struct ComputerAgentOptions {
  // The folder that holds `vdrive` and where the children run; empty: the working directory.
  std::filesystem::path working_directory;
  // The recorder and converter programs: found next to the running program, else by name on
  // the PATH (see skill_program).
  std::filesystem::path recorder;
  std::filesystem::path converter;
  // Copied to the drive at registration when the drive does not exist yet (an installed
  // client's example skill); nullopt seeds nothing.
  std::optional<std::filesystem::path> example_drive;
  // Skill identifiers and default dates.
  std::shared_ptr<Clock> clock = system_clock();

  // The running client's set-up: programs beside the executable, the working directory, and
  // the example drive from the installed resources when the build is packaged.
  static ComputerAgentOptions defaults();
};

// `<directory of the running program>/<name>` when it is executable there, else `name` alone,
// which the child start looks up on the PATH.
std::filesystem::path skill_program(const std::string& name);

// A plain file name: not empty, no folder separator or NUL, neither "." nor "..".
bool is_plain_file_name(const std::string& name);

void register_computer_agent_routes(WebApp& app, std::shared_ptr<LoginLayer> login,
                                    ComputerAgentOptions options = ComputerAgentOptions::defaults());

}  // namespace vantrel
