#pragma once
// The last node requests, newest at the back: appended from request and background threads,
// read as a snapshot by the dashboard's API.
#include <cstddef>
#include <deque>
#include <mutex>

#include "core/json.hpp"

namespace vantrel {

class RecentRequests {
 public:
  static constexpr std::size_t kCapacity = 100;

  explicit RecentRequests(std::size_t capacity = kCapacity) : capacity_(capacity) {}

  // A full ring drops its oldest record.
  void append(json record);
  // The records, oldest first, as one JSON array.
  json snapshot() const;
  std::size_t size() const;

 private:
  const std::size_t capacity_;
  mutable std::mutex mutex_;
  std::deque<json> records_;
};

}  // namespace vantrel
