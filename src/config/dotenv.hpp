#pragma once
// Adds the variables of an environment file to the process environment without replacing
// what is already set, so the real environment always wins over the file.
#include <filesystem>

namespace vantrel {

// Reads `path` (a missing file is fine) and sets each variable that is not yet set.
// Returns the number of variables added.
int load_dotenv(const std::filesystem::path& path);

// load_dotenv of `.env` in the working directory, once per process.
void load_dotenv_once();

}  // namespace vantrel
