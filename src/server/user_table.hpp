#pragma once
// The local user records: who has signed in since the process started. Whether a user may sign
// in is the authentication service's decision alone; nothing secret is kept here.
#include <cstddef>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace vantrel {

struct User {
  int id = 0;
  std::string username;
};

// In memory and lost at exit. Records are never removed, so ids run 1, 2, 3, ... in the order
// names were first seen. Safe for concurrent sign-ins and readers.
class UserTable {
 public:
  // Starts with one record: id 1 for `seed_username`.
  explicit UserTable(const std::string& seed_username);
  // The seeded name at start-up: USERNAME from the environment, "admin" when unset.
  static std::string seed_username_from_environment();

  std::optional<User> find_by_id(int id) const;
  std::optional<User> find_by_name(const std::string& username) const;
  // The record for `username`, added with id = (records so far) + 1 when it is new.
  User add_if_missing(const std::string& username);
  std::size_t size() const;

 private:
  mutable std::mutex mutex_;
  std::vector<User> users_;  // users_[i].id == i + 1
  std::map<std::string, std::size_t> by_name_;
};

}  // namespace vantrel
