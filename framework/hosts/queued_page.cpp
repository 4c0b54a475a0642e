/*
 * Frames gather in a locked queue, and only a sender that finds no delivery under way schedules
 * one, which then drains the queue through take_batch.
 */
#include "queued_page.hpp"

#include <utility>

namespace kelvro::fw {

bool QueuedPage::send_frame(std::string frame) {
  if (!alive_) return false;
  bool schedule = false;
  {
    Lock lk(mu_);
    backlog_ += frame.size();
    queue_.push_back(std::move(frame));
    if (!delivering_) delivering_ = schedule = true;
  }
  if (schedule) schedule_delivery();
  return true;
}

QueuedPage::Batch QueuedPage::take_batch(std::size_t max_bytes) {
  Batch batch;
  Lock lk(mu_);
  if (!alive_) {
    queue_.clear();
    backlog_ = 0;
  }
  if (queue_.empty()) {
    // Cleared under the same lock as the emptiness test, so a frame queued right afterwards
    // schedules a new delivery.
    delivering_ = false;
    return batch;
  }
  // With max_bytes 100, waiting frames of 60, 30 and 20 bytes give a batch of the first two.
  while (!queue_.empty() && (batch.frames.empty() || batch.bytes + queue_.front().size() <= max_bytes)) {
    batch.bytes += queue_.front().size();
    batch.frames.push_back(std::move(queue_.front()));
    queue_.pop_front();
  }
  return batch;
}

void QueuedPage::lost() {
  alive_ = false;
  Lock lk(mu_);
  queue_.clear();
  backlog_ = 0;
  delivering_ = false;
}

void QueuedPage::append_joined(std::string& out, const std::vector<std::string>& frames) {
  for (std::size_t i = 0; i < frames.size(); ++i) {
    if (i) out += ',';
    out += frames[i];
  }
}

}  // namespace kelvro::fw
