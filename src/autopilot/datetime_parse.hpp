#pragma once
// A forgiving date-time reader for the times that scheduled events and notes carry: ISO 8601
// with or without an offset (fractions of a second kept to the microsecond) and the common
// written forms ("Jan 15, 2025 9:00 AM", "15 January 2025 09:00 UTC", "01/15/2025 14:30",
// "Wed, 15 Jan 2025 09:00:00 GMT"). Never throws; any text may be fed to it.
#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include <date/date.h>

namespace vantrel {

struct ParsedDateTime {
  date::local_time<std::chrono::microseconds> wall;  // the written date and time, no conversion
  std::optional<std::chrono::seconds> offset;        // UTC offset when the text names one
};

// The parsed time, or nullopt with a short reason in `error` (when given).
std::optional<ParsedDateTime> parse_datetime(std::string_view text, std::string* error = nullptr);

// ISO 8601 as Python's isoformat writes it: 2025-01-15T09:00:00[.123456][+HH:MM].
std::string format_iso(date::local_time<std::chrono::microseconds> wall,
                       std::optional<std::chrono::seconds> offset = std::nullopt);
// "+HH:MM" (seconds appended when the offset has them).
std::string format_offset(std::chrono::seconds offset);

}  // namespace vantrel
