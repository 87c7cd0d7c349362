/*
 * Wraps getenv, setenv, unsetenv and a walk of environ behind one mutex owned by a single
 * process-wide instance, so environment reads and writes from different threads never overlap.
 * Names are checked before the lock is taken: a bad name reads as unset, is refused by set and is
 * ignored by unset. Readers always receive copies, never pointers into the environment.
 */
#include "core/environment.hpp"

#include <cstdlib>
#include <cstring>

extern char** environ;

namespace vantrel {

namespace {

// Rejects empty names and names containing '=' or NUL, which could not round-trip through the
// NAME=value entries of environ.
bool valid_name(const std::string& name) {
  return !name.empty() && name.find('=') == std::string::npos &&
         name.find('\0') == std::string::npos;
}

}  // namespace

std::optional<std::string> Environment::get(const std::string& name) const {
  if (!valid_name(name)) return std::nullopt;
  std::lock_guard lock(mutex_);
  // Copy while locked: the pointer getenv returns dies with the next setenv of that name.
  const char* value = std::getenv(name.c_str());
  if (value == nullptr) return std::nullopt;
  return std::string(value);
}

std::string Environment::get_or(const std::string& name, const std::string& fallback) const {
  auto value = get(name);
  // An empty value counts as unset here, so PATH set to "" still yields the fallback.
  return value && !value->empty() ? *value : fallback;
}

bool Environment::set(const std::string& name, const std::string& value) {
  if (!valid_name(name) || value.find('\0') != std::string::npos) return false;
  std::lock_guard lock(mutex_);
  // The 1 overwrites an existing value, and false reports only setenv's own failure.
  return ::setenv(name.c_str(), value.c_str(), 1) == 0;
}

void Environment::unset(const std::string& name) {
  if (!valid_name(name)) return;
  std::lock_guard lock(mutex_);
  ::unsetenv(name.c_str());
}

EnvironmentMap Environment::snapshot() const {
  EnvironmentMap result;
  std::lock_guard lock(mutex_);
  // environ can be null when the environment is empty, so it is tested before the first
  // dereference.
  for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
    const char* text = *entry;
    const char* equals = std::strchr(text, '=');
    if (equals == nullptr) continue;
    // The first definition wins, as getenv would report it.
    result.emplace(std::string(text, equals), std::string(equals + 1));
  }
  return result;
}

Environment& environment() {
  static Environment instance;
  return instance;
}

}  // namespace vantrel
