/*
 * Locates the executable's directory and the resource and Swagger UI folders, choosing installed
 * copies when present and source-tree ones otherwise.
 */
#include "core/app_paths.hpp"

#include <cstdlib>
#include <system_error>

namespace vantrel {
namespace fs = std::filesystem;

fs::path executable_dir() {
  std::error_code ec;
  // This is the Linux link to the running binary; if it cannot be read, the working directory is
  // used.
  auto exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return fs::current_path(ec);
  return exe.parent_path();
}

namespace {
fs::path installed_resources() { return executable_dir() / ".." / VANTREL_INSTALL_RESOURCES; }
}  // namespace

bool is_packaged() {
  std::error_code ec;
  return fs::is_directory(installed_resources(), ec);
}

fs::path resource_dir() {
  // Read once at start-up, before worker threads exist.
  if (const char* over = std::getenv("VANTREL_RESOURCE_DIR"); over && *over) return over;
  // weakly_canonical folds the ".." into a plain path.
  if (is_packaged()) return fs::weakly_canonical(installed_resources());
  return VANTREL_SOURCE_RESOURCES;
}

fs::path swagger_ui_dir(const fs::path& resources) {
  std::error_code ec;
  fs::path installed = resources / "static" / "swagger-ui";
  if (fs::is_directory(installed, ec)) return installed;
  return fs::path(VANTREL_SOURCE_VENDOR) / "swagger-ui";
}

}  // namespace vantrel
