/*
 * Formats system-clock times as ISO 8601 text in local time or UTC. split yields whole seconds and
 * microseconds, localtime_r or gmtime_r breaks the seconds into calendar fields, and format prints
 * them.
 */
#include "core/timestamp.hpp"

#include <ctime>
#include <cstdio>

namespace vantrel {
namespace {

std::string format(const std::tm& tm, long micros) {
  char buf[48];
  int n = std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900,
                        tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  // snprintf's return value n places the fraction directly after the seconds; 48 bytes hold both
  // parts.
  if (micros != 0) std::snprintf(buf + n, sizeof buf - n, ".%06ld", micros);
  return buf;
}

// Splits into whole seconds and a 0-999999 fraction, rounding down for times before the epoch:
// -1.5 s gives secs -2 and micros 500000.
void split(SysTime t, std::time_t& secs, long& micros) {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(t.time_since_epoch()).count();
  long long s = us / 1000000;
  long long r = us % 1000000;
  if (r < 0) {
    r += 1000000;
    --s;
  }
  secs = static_cast<std::time_t>(s);
  micros = static_cast<long>(r);
}

}  // namespace

std::string iso_local(SysTime t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return format(tm, micros);
}

std::string iso_utc(SysTime t) {
  std::time_t secs;
  long micros;
  split(t, secs, micros);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return format(tm, micros);
}

std::string iso_utc_with_offset(SysTime t) { return iso_utc(t) + "+00:00"; }

std::string iso_local_now() { return iso_local(std::chrono::system_clock::now()); }
std::string iso_utc_now() { return iso_utc(std::chrono::system_clock::now()); }

}  // namespace vantrel
