/*
 * Reads the environment for the default storage root and the close-question switch.
 */
#include "desktop/window.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>

namespace vantrel::desktop {

namespace {
std::string env_or_empty(const char* name) {
  const char* value = std::getenv(name);
  return value ? value : "";
}
}  // namespace

std::string default_storage_dir() {
  std::string base = env_or_empty("XDG_DATA_HOME");
  // The XDG rules ignore relative values.
  if (base.empty() || base.front() != '/') {
    std::string home = env_or_empty("HOME");
    // With HOME unset or empty the user's password entry supplies the home; if that fails too,
    // base becomes /.local/share.
    if (home.empty()) {
      if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir) home = pw->pw_dir;
    }
    base = home + "/.local/share";
  }
  return base + "/vantrel-client";
}

bool close_confirmation_enabled_by_env() {
  std::string value = env_or_empty("VANTREL_CONFIRM_CLOSE");
  std::transform(value.begin(), value.end(), value.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  // Matching ignores case, so FALSE or Off also skip; unset or any other value keeps the question.
  return !(value == "0" || value == "no" || value == "off" || value == "false");
}

}  // namespace vantrel::desktop
