#pragma once
// The record the page's script gets from get_app_info().
#include <string>

#include "core/json.hpp"

namespace vantrel::desktop {

inline constexpr const char* kAppVersion = "1.0.0";
inline constexpr const char* kAppName = "Vantrel Client";

// The operating system's short name as uname() gives it ("Linux", "Darwin", ...).
std::string platform_name();

// {"version": "1.0.0", "name": "Vantrel Client", "platform": platform_name()}
json get_app_info();

}  // namespace vantrel::desktop
