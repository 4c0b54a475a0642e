#pragma once
// A page as both hosts keep it: frames for it queue from any thread and reach it in the order
// they were sent, in batches, on the host's own thread. One delivery is scheduled or under way
// at a time and takes every frame that is ready when it starts.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/page.hpp"

#include <atomic>
#include <cstddef>
#include <deque>
#include <string>
#include <vector>

namespace kelvro::fw {

class QueuedPage : public PageLink {
 public:
  bool send_frame(std::string frame) final;
  bool alive() const final { return alive_; }
  std::size_t backlog() const final { return backlog_; }
  // The page is gone (its document replaced, its connection closed): nothing more reaches it,
  // and the work waiting for its end runs.
  void gone() {
    alive_ = false;
    mark_gone();
  }

 protected:
  struct Batch {
    std::vector<std::string> frames;
    std::size_t bytes = 0;
  };

  // Starts a delivery on the host's thread, which takes batches until one comes back empty.
  // Called on any thread, once per delivery.
  virtual void schedule_delivery() = 0;
  // The frames that are ready, oldest first: up to about `max_bytes`, and always at least one.
  // Empty when none are or the page is gone (what waits is dropped then): the delivery is
  // over, and the next frame schedules one again.
  Batch take_batch(std::size_t max_bytes);
  // `bytes` of the frames taken have been handed to the page.
  void handed_over(std::size_t bytes) { backlog_ -= bytes; }
  // The page cannot take frames any more: those waiting are dropped, the delivery is over.
  void lost();

  // Appends `frames` to `out`, separated by commas (the items of a JSON array).
  static void append_joined(std::string& out, const std::vector<std::string>& frames);

 private:
  Mutex mu_;
  std::deque<std::string> queue_ GUARDED_BY(mu_);
  std::atomic<std::size_t> backlog_{0};      // bytes queued or taken and not yet handed over
  bool delivering_ GUARDED_BY(mu_) = false;  // a delivery is scheduled or under way
  std::atomic<bool> alive_{true};
};

}  // namespace kelvro::fw
