/*
 * Holds request records in a mutex-guarded deque capped at capacity_, trims the oldest on each
 * append, and copies the records out oldest first for readers.
 */
#include "nodes/recent_requests.hpp"

namespace vantrel {

void RecentRequests::append(json record) {
  std::lock_guard lock(mutex_);
  records_.push_back(std::move(record));
  while (records_.size() > capacity_) records_.pop_front();
}

json RecentRequests::snapshot() const {
  std::lock_guard lock(mutex_);
  json out = json::array();
  for (const auto& r : records_) out.push_back(r);
  return out;
}

std::size_t RecentRequests::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

}  // namespace vantrel
