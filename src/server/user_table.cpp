/*
 * Keeps user records in a vector at index id minus one, with a name-to-index map for lookups by
 * name. Every member takes the one mutex, and records are only appended, so an index once handed
 * out stays valid.
 */
#include "server/user_table.hpp"

#include "core/environment.hpp"

namespace vantrel {

UserTable::UserTable(const std::string& seed_username) { add_if_missing(seed_username); }

std::string UserTable::seed_username_from_environment() {
  return environment().get("USERNAME").value_or("admin");
}

std::optional<User> UserTable::find_by_id(int id) const {
  std::lock_guard lock(mutex_);
  // Accepts only ids from 1 to the record count. With three records, id 3 reads users_[2], while
  // id 0 or id 4 gives nullopt.
  if (id < 1 || static_cast<std::size_t>(id) > users_.size()) return std::nullopt;
  return users_[static_cast<std::size_t>(id) - 1];
}

std::optional<User> UserTable::find_by_name(const std::string& username) const {
  std::lock_guard lock(mutex_);
  auto it = by_name_.find(username);
  if (it == by_name_.end()) return std::nullopt;
  return users_[it->second];
}

User UserTable::add_if_missing(const std::string& username) {
  std::lock_guard lock(mutex_);
  // A known name returns its existing record, so calling this twice never creates a second id.
  if (auto it = by_name_.find(username); it != by_name_.end()) return users_[it->second];
  User user{static_cast<int>(users_.size()) + 1, username};
  by_name_.emplace(username, users_.size());
  users_.push_back(user);
  return user;
}

std::size_t UserTable::size() const {
  std::lock_guard lock(mutex_);
  return users_.size();
}

}  // namespace vantrel
