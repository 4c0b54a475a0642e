/*
 * Keeps copies of recent requests, oldest first, within limits on count and total size. Records
 * are shared with the caller, which can go on updating them, even after they leave the log.
 */
#include "http/request_log.hpp"

#include "util/util.hpp"

namespace kb {

// Fields that change during the reply, such as the status, are not counted, so removal subtracts
// what add() put in.
std::size_t RequestLog::cost(const RequestRecord& r) {
  std::size_t n = r.body.size() + r.target.size() + r.method.size();
  for (const auto& [k, v] : r.headers) n += k.size() + v.size();
  return n;
}

// The list must not be empty.
void RequestLog::popOldest() {
  bytes_ -= cost(*entries_.front());
  entries_.pop_front();
}

std::shared_ptr<RequestRecord> RequestLog::add(const Request& req, std::uint64_t id) {
  auto r = std::make_shared<RequestRecord>();
  r->id = id;
  r->receivedAtMs = nowMs();
  r->method = req.method;
  r->target = req.target;
  r->path = req.path;
  r->query = req.query;
  r->headers = req.headers;
  r->bodyBytes = req.body.size();
  r->body = req.body.substr(0, kMaxBodyBytes);
  r->bodyTruncated = r->body.size() < req.body.size();
  bytes_ += cost(*r);
  entries_.push_back(r);
  while (entries_.size() > kMaxEntries) popOldest();
  // Older bodies go first, so the newest entries stay whole.
  for (auto it = entries_.begin(); bytes_ > kMaxTotalBytes && it + 1 != entries_.end(); ++it) {
    RequestRecord& old = **it;
    if (old.body.empty()) continue;
    // Subtracted before the body is emptied, so the total still matches cost() when this record is
    // later removed.
    bytes_ -= old.body.size();
    std::string().swap(old.body);  // gives the memory back (assigning an empty text keeps it)
    old.bodyTruncated = true;
  }
  while (bytes_ > kMaxTotalBytes && entries_.size() > 1) popOldest();
  return r;
}

void RequestLog::clear() {
  entries_.clear();
  bytes_ = 0;
}

}  // namespace kb
