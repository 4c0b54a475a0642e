#pragma once
// A page is one loaded instance of the front end (a document in the window's webview, or a
// browser connected to the headless host). Frames to it are JSON texts; sending never waits
// for the page and a frame for a page that is gone is dropped.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/json.hpp"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

namespace kelvro::fw {

class PageLink {
 public:
  virtual ~PageLink() = default;
  // Thread-safe and non-blocking. Returns false when the page is gone (the frame is dropped).
  virtual bool send_frame(std::string frame) = 0;
  virtual bool alive() const = 0;
  // Bytes queued for the page and not yet handed to it; producers of unbounded output may
  // wait for it to shrink.
  virtual std::size_t backlog() const { return 0; }
  // The label of the window whose page this is ("main").
  virtual std::string window_label() const { return "main"; }

  // Runs `fn` once the page is gone (its connection closed, its document replaced), on the
  // thread that notices it; at once when it is gone already. `fn` must not block. Answers a
  // number for forget_gone. Thread-safe.
  std::uint64_t when_gone(std::function<void()> fn) {
    {
      Lock lk(gone_mu_);
      if (!gone_) {
        gone_work_.emplace(++gone_last_, std::move(fn));
        return gone_last_;
      }
    }
    fn();
    return 0;
  }
  // Withdraws work of when_gone that is no longer needed.
  void forget_gone(std::uint64_t id) {
    Lock lk(gone_mu_);
    gone_work_.erase(id);
  }

 protected:
  // Called by the host once the page is gone: runs the work of when_gone, once.
  void mark_gone() {
    std::map<std::uint64_t, std::function<void()>> work;
    {
      Lock lk(gone_mu_);
      if (gone_) return;
      gone_ = true;
      work.swap(gone_work_);
    }
    for (auto& [id, fn] : work) fn();
  }

 private:
  Mutex gone_mu_;
  bool gone_ GUARDED_BY(gone_mu_) = false;
  std::uint64_t gone_last_ GUARDED_BY(gone_mu_) = 0;
  std::map<std::uint64_t, std::function<void()>> gone_work_ GUARDED_BY(gone_mu_);
};

using PagePtr = std::shared_ptr<PageLink>;

// A per-call channel from the host to one page, created by the page for one call and passed
// as the argument value {"__channel__": id}. Messages arrive in the order this object sent them.
class Channel {
 public:
  Channel(std::weak_ptr<PageLink> page, std::uint64_t id) : page_(std::move(page)), id_(id) {}

  // Sends one message; false when the page is gone (callers generally ignore it).
  bool send(const ojson& message) const {
    auto p = page_.lock();
    if (!p) return false;
    return p->send_frame(frame_text(id_, message));
  }
  // The frame {"channel": id, "message": message} as text.
  static std::string frame_text(std::uint64_t id, const ojson& message) {
    std::string frame = "{\"channel\":";
    frame += std::to_string(id);
    frame += ",\"message\":";
    dump_compact_to(frame, message);
    frame += '}';
    return frame;
  }
  std::uint64_t id() const { return id_; }
  bool page_alive() const {
    auto p = page_.lock();
    return p && p->alive();
  }
  std::size_t backlog() const {
    auto p = page_.lock();
    return p ? p->backlog() : 0;
  }

 private:
  std::weak_ptr<PageLink> page_;
  std::uint64_t id_;
};

using ChannelPtr = std::shared_ptr<Channel>;

// Reads a channel reference {"__channel__": id}; nullptr when `v` is not one.
ChannelPtr channel_from_json(const ojson& v, const PagePtr& page);

}  // namespace kelvro::fw
