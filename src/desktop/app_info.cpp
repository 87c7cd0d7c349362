/*
 * Builds the app-info record from the constant name and version plus uname's system name; platform
 * is an empty string when uname fails.
 */
#include "desktop/app_info.hpp"

#include <sys/utsname.h>

namespace vantrel::desktop {

std::string platform_name() {
  utsname info{};
  if (uname(&info) != 0) return "";
  return info.sysname;
}

json get_app_info() {
  json info = json::object();
  info["version"] = kAppVersion;
  info["name"] = kAppName;
  info["platform"] = platform_name();
  return info;
}

}  // namespace vantrel::desktop
