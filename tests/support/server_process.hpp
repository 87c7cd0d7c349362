#pragma once
// Runs one of our executables as a real child process, in a scratch working directory.
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "core/process.hpp"

namespace vantrel::test {

std::filesystem::path built_program(const std::string& name);

// A port on 127.0.0.1 that was free a moment ago.
int free_port();

// Polls GET /api/status until it answers 200 or `seconds` pass.
bool wait_for_status(int port, double seconds = 10);

}  // namespace vantrel::test
