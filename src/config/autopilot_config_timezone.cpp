#include <ctime>
#include <cstdio>

#include "config/autopilot_config.hpp"

namespace vantrel {
namespace {

using std::chrono::hours;
using std::chrono::minutes;
using std::chrono::seconds;

AutopilotTimeZone utc() { return AutopilotTimeZone::fixed(minutes(0)); }

// A machine without zone files (or with an empty folder) has no database to look names up in.
bool database_available() {
  try {
    return !date::get_tzdb().zones.empty();
  } catch (const std::exception&) {
    return false;
  }
}

unsigned current_local_month() {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  return static_cast<unsigned>(tm.tm_mon + 1);
}

}  // namespace

std::string AutopilotTimeZone::name() const {
  if (zone_) return std::string(zone_->name());
  if (offset_ == minutes(0)) return "UTC";
  const int total = static_cast<int>(offset_.count() < 0 ? -offset_.count() : offset_.count()) % (24 * 60);
  char text[16];
  std::snprintf(text, sizeof text, "UTC%c%02d:%02d", offset_.count() < 0 ? '-' : '+', total / 60, total % 60);
  return text;
}

seconds AutopilotTimeZone::offset_at(std::chrono::sys_seconds instant) const {
  if (!zone_) return offset_;
  return zone_->get_info(instant).offset;
}

std::chrono::sys_seconds AutopilotTimeZone::to_sys(date::local_seconds wall) const {
  seconds offset = offset_;
  if (zone_) {
    // For a unique time `first` is the answer; for a repeated hour it is the earlier reading,
    // and for a skipped one the offset before the jump.
    offset = zone_->get_info(wall).first.offset;
  }
  return std::chrono::sys_seconds(wall.time_since_epoch() - offset);
}

date::local_seconds AutopilotTimeZone::to_local(std::chrono::sys_seconds instant) const {
  return date::local_seconds(instant.time_since_epoch() + offset_at(instant));
}

AutopilotTimeZone resolve_user_timezone(const std::string& name, bool database_available,
                                        unsigned local_month, std::ostream& out) {
  if (!database_available) {
    // Central time by the calendar, the zone the autopilot was first set up for.
    return AutopilotTimeZone::fixed(local_month >= 3 && local_month <= 10 ? hours(-5) : hours(-6));
  }
  try {
    return AutopilotTimeZone::database(date::locate_zone(name));
  } catch (const std::exception& e) {
    out << "Warning: Invalid user timezone '" << name << "', falling back to UTC. Error: " << e.what()
        << "\n"
        << std::flush;
    return utc();
  }
}

AutopilotTimeZone resolve_server_timezone(const std::string& name, bool database_available) {
  if (!database_available) return utc();
  try {
    return AutopilotTimeZone::database(date::locate_zone(name));
  } catch (const std::exception&) {
    return utc();
  }
}

AutopilotTimeZone AutopilotConfig::get_user_timezone(std::ostream& out) {
  return resolve_user_timezone(settings().USER_TIMEZONE, database_available(), current_local_month(), out);
}

AutopilotTimeZone AutopilotConfig::get_server_timezone() {
  return resolve_server_timezone(settings().SERVER_TIMEZONE, database_available());
}

}  // namespace vantrel
