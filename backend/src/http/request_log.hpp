// The request log behind GET /__control/requests: the newest requests in arrival order,
// bounded in entries and in bytes, so a stream of large or numerous requests cannot make the
// server grow without end.
#pragma once

#include "http/http.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>

namespace kb {

class RequestLog {
 public:
  static constexpr std::size_t kMaxEntries = 5000;
  // What is kept of one body; the rest is cut off (the record says so).
  static constexpr std::size_t kMaxBodyBytes = 1024 * 1024;
  // Bodies, headers and targets of all entries together. Past it the oldest bodies are dropped
  // first, then the oldest entries.
  static constexpr std::size_t kMaxTotalBytes = 32 * 1024 * 1024;

  // Makes the record of a request and keeps it as the newest entry.
  std::shared_ptr<RequestRecord> add(const Request& req, std::uint64_t id);
  void clear();

  std::size_t size() const { return entries_.size(); }
  std::size_t bytes() const { return bytes_; }
  auto begin() const { return entries_.begin(); }
  auto end() const { return entries_.end(); }

 private:
  static std::size_t cost(const RequestRecord& r);
  void popOldest();

  std::deque<std::shared_ptr<RequestRecord>> entries_;
  std::size_t bytes_ = 0;
};

}  // namespace kb
