#pragma once
#include <filesystem>
#include <string>
#include <string_view>

namespace vantrel {

// Writes the file through a temporary sibling and a rename, so a crash never leaves it
// half-written. Returns an empty text on success, else the error.
std::string write_file_atomically(const std::filesystem::path& path, std::string_view content);

// Whole file as text; nullopt-style: returns false when it cannot be read.
bool read_file(const std::filesystem::path& path, std::string& out);

}  // namespace vantrel
