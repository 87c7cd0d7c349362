#pragma once
// The timestamp texts our records carry.
#include <chrono>
#include <string>

namespace vantrel {

using SysTime = std::chrono::system_clock::time_point;

// Local wall-clock time, ISO 8601 without offset: 2025-01-31T14:05:09.123456, the six-digit
// fraction left out when it is zero.
std::string iso_local(SysTime t);
std::string iso_local_now();

// The same form in UTC, without a zone suffix.
std::string iso_utc(SysTime t);
std::string iso_utc_now();

// UTC with the explicit offset: 2025-01-31T14:05:09.123456+00:00.
std::string iso_utc_with_offset(SysTime t);

}  // namespace vantrel
