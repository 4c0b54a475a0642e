#pragma once
// An awaitable mutex for coroutines on the runtime. `co_await m.lock()` suspends without
// blocking a worker thread and yields a guard that unlocks when destroyed. Waiters are
// served first come, first served. Never hold two of these at once. The members it guards say
// GUARDED_BY(m), and a coroutine holds it in an AsyncLock, which the lock check follows:
// `AsyncLock lk(m, co_await m.lock());`.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/runtime.hpp"

#include <cstdlib>
#include <deque>

namespace kelvro::fw {

class CAPABILITY("mutex") AsyncMutex {
 public:
  class Guard {
   public:
    Guard() = default;
    explicit Guard(AsyncMutex* m) : m_(m) {}
    Guard(Guard&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
    Guard& operator=(Guard&& o) noexcept {
      if (this != &o) {
        unlock();
        m_ = std::exchange(o.m_, nullptr);
      }
      return *this;
    }
    ~Guard() { unlock(); }
    void unlock() {
      if (m_) std::exchange(m_, nullptr)->release();
    }
    explicit operator bool() const { return m_ != nullptr; }
    bool holds(const AsyncMutex& m) const { return m_ == &m; }

   private:
    AsyncMutex* m_ = nullptr;
  };

  AsyncMutex() = default;
  AsyncMutex(const AsyncMutex&) = delete;
  AsyncMutex& operator=(const AsyncMutex&) = delete;

  awaitable<Guard> lock() {
    auto ex = co_await asio::this_coro::executor;
    // A named initiation: GCC 12 destroys temporaries inside a co_await expression twice.
    auto init = [this, ex](auto handler) {
      Lock lk(mu_);
      if (!locked_) {
        locked_ = true;
        lk.unlock();
        asio::post(ex, std::move(handler));
        return;
      }
      waiters_.emplace_back([ex, h = std::make_shared<decltype(handler)>(std::move(handler))]() mutable {
        asio::post(ex, [h]() mutable { std::move (*h)(); });
      });
    };
    co_await asio::async_initiate<decltype(use_awaitable), void()>(std::move(init), use_awaitable);
    co_return Guard(this);
  }

  // Takes the lock only when it is free at once (for code outside coroutines).
  Guard try_lock() {
    Lock lk(mu_);
    if (locked_) return Guard();
    locked_ = true;
    return Guard(this);
  }

 private:
  void release() {
    std::function<void()> next;
    {
      Lock lk(mu_);
      if (waiters_.empty()) {
        locked_ = false;
        return;
      }
      next = std::move(waiters_.front());
      waiters_.pop_front();
    }
    next();  // ownership passes straight to the next waiter
  }

  Mutex mu_;
  bool locked_ GUARDED_BY(mu_) = false;
  std::deque<std::function<void()>> waiters_ GUARDED_BY(mu_);
};

// Holds an AsyncMutex for its scope, taken over from the guard its lock() or try_lock() gave;
// a guard of another mutex (or none) ends the process, since the checks would trust it.
class SCOPED_CAPABILITY AsyncLock {
 public:
  AsyncLock(AsyncMutex& m, AsyncMutex::Guard g) ACQUIRE(m) : g_(std::move(g)) {
    if (!g_.holds(m)) std::abort();
  }
  ~AsyncLock() RELEASE() {}
  AsyncLock(const AsyncLock&) = delete;
  AsyncLock& operator=(const AsyncLock&) = delete;

 private:
  AsyncMutex::Guard g_;
};

}  // namespace kelvro::fw
