#pragma once
// The process environment behind one lock. setenv/getenv are not safe against each other
// across threads, so every read and write in this program goes through here, and child
// processes receive an explicit copy (snapshot) instead of reading `environ`.
#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace vantrel {

using EnvironmentMap = std::map<std::string, std::string>;

class Environment {
 public:
  // The value of `name`, or nullopt when it is not set (set to "" is returned as "").
  std::optional<std::string> get(const std::string& name) const;
  // The value of `name`, or `fallback` when it is unset or empty.
  std::string get_or(const std::string& name, const std::string& fallback) const;
  // Names containing '=' or NUL and values containing NUL are refused (false).
  bool set(const std::string& name, const std::string& value);
  void unset(const std::string& name);
  // Every variable at one instant.
  EnvironmentMap snapshot() const;

 private:
  mutable std::mutex mutex_;
};

// The one facade for this process.
Environment& environment();

}  // namespace vantrel
