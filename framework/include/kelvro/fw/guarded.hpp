#pragma once
// Which mutex guards which member, written so that the compiler can check it. A member reads
// `T name_ GUARDED_BY(mu_);`, a function that must be called with the lock held says
// REQUIRES(mu_), one that takes the lock itself and so must not be called holding it says
// EXCLUDES(mu_). Locks are taken with fw::Lock on an fw::Mutex. Clang checks every use
// (-Wthread-safety; the `lock_annotations` test compiles each file that includes this header
// that way); under other compilers the marks are empty.
#include <chrono>
#include <condition_variable>
#include <mutex>

#if defined(__clang__)
#define KELVRO_THREAD_ATTRIBUTE(x) __attribute__((x))
#else
#define KELVRO_THREAD_ATTRIBUTE(x)
#endif

// A type whose objects are locks (fw::Mutex).
#define CAPABILITY(name) KELVRO_THREAD_ATTRIBUTE(capability(name))
// A type whose objects hold a lock from construction to destruction (fw::Lock).
#define SCOPED_CAPABILITY KELVRO_THREAD_ATTRIBUTE(scoped_lockable)
// The member is read and written only with the lock held.
#define GUARDED_BY(mu) KELVRO_THREAD_ATTRIBUTE(guarded_by(mu))
// What the pointer member points to is read and written only with the lock held.
#define PT_GUARDED_BY(mu) KELVRO_THREAD_ATTRIBUTE(pt_guarded_by(mu))
// The function is called with the lock held and returns with it held.
#define REQUIRES(...) KELVRO_THREAD_ATTRIBUTE(requires_capability(__VA_ARGS__))
// The function takes the lock and returns with it held.
#define ACQUIRE(...) KELVRO_THREAD_ATTRIBUTE(acquire_capability(__VA_ARGS__))
// The function gives up the lock.
#define RELEASE(...) KELVRO_THREAD_ATTRIBUTE(release_capability(__VA_ARGS__))
// The function takes the lock when it returns `result`.
#define TRY_ACQUIRE(...) KELVRO_THREAD_ATTRIBUTE(try_acquire_capability(__VA_ARGS__))
// The function takes the lock itself: calling it with the lock held would deadlock.
#define EXCLUDES(...) KELVRO_THREAD_ATTRIBUTE(locks_excluded(__VA_ARGS__))

namespace kelvro::fw {

// A mutex the checks know of: a standard one with its lock and unlock marked.
template <class Native>
class CAPABILITY("mutex") BasicMutex {
 public:
  using native_type = Native;
  BasicMutex() = default;
  BasicMutex(const BasicMutex&) = delete;
  BasicMutex& operator=(const BasicMutex&) = delete;

  void lock() ACQUIRE() { m_.lock(); }
  void unlock() RELEASE() { m_.unlock(); }
  bool try_lock() TRY_ACQUIRE(true) { return m_.try_lock(); }

 private:
  template <class M>
  friend class Lock;
  Native m_;
};

using Mutex = BasicMutex<std::mutex>;
// For work that may come back to its own object on the same thread (a window's callbacks).
// The checks treat it as an ordinary mutex: what they see taken twice in one function is
// reported.
using RecursiveMutex = BasicMutex<std::recursive_mutex>;

// Holds a mutex from construction to destruction, like std::unique_lock: it may be unlocked
// early and locked again, and a CondVar waits on it. `fw::Lock lk(mu_);`
template <class M>
class SCOPED_CAPABILITY Lock {
 public:
  explicit Lock(M& mu) ACQUIRE(mu) : lk_(mu.m_) {}
  ~Lock() RELEASE() {}
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void lock() ACQUIRE() { lk_.lock(); }
  void unlock() RELEASE() { lk_.unlock(); }

 private:
  friend class CondVar;
  std::unique_lock<typename M::native_type> lk_;
};

// A condition variable waited on with an fw::Lock held; the lock is held again when a wait
// returns. The condition is tested by the caller in a loop (`while (!ready_) cv_.wait(lk);`),
// where the checks see the lock held.
class CondVar {
 public:
  void notify_one() noexcept { cv_.notify_one(); }
  void notify_all() noexcept { cv_.notify_all(); }
  void wait(Lock<Mutex>& lk) { cv_.wait(lk.lk_); }
  template <class Clock, class Duration>
  std::cv_status wait_until(Lock<Mutex>& lk, const std::chrono::time_point<Clock, Duration>& when) {
    return cv_.wait_until(lk.lk_, when);
  }

 private:
  std::condition_variable cv_;
};

}  // namespace kelvro::fw
