#pragma once
// How a host ends on a stop request (SIGTERM, SIGINT, the end of its standard input): its main
// loop is asked to end, and when the main thread has not come back within a grace (busy with
// something that does not return), the process ends regardless. Shared by both hosts.
#include "kelvro/fw/guarded.hpp"
#include "kelvro/fw/log.hpp"

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>

namespace kelvro::fw {

// How long the main thread has to stop after a stop request before the process ends
// regardless of what that thread is doing.
inline constexpr std::chrono::seconds kForcedStopGrace{5};

// Ends the process once the grace after a stop request has passed without the host having
// reported itself stopped.
class ForcedStop : public std::enable_shared_from_this<ForcedStop> {
 public:
  // `who`: the log prefix ("[headless]"); `before_exit` runs just before the process ends
  // without the main thread.
  ForcedStop(std::string who, std::function<void()> before_exit)
      : who_(std::move(who)), before_exit_(std::move(before_exit)) {}

  // Starts the grace; a second request, or one after `stopped`, changes nothing.
  void arm(int exit_code) {
    Lock lk(mu_);
    if (armed_ || done_) return;
    armed_ = true;
    std::thread([this, self = shared_from_this(), exit_code] {
      Lock lk(mu_);
      const auto until = std::chrono::steady_clock::now() + kForcedStopGrace;
      while (!done_ && cv_.wait_until(lk, until) != std::cv_status::timeout) {
      }
      if (done_) return;
      log_line(who_ + " the main thread did not stop within " + std::to_string(kForcedStopGrace.count()) +
               " s; ending the process");
      if (before_exit_) before_exit_();
      std::fflush(stdout);
      std::_Exit(exit_code);
    }).detach();
  }

  // The main thread is done: no grace ends the process any more.
  void stopped() {
    {
      Lock lk(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  const std::string who_;
  std::function<void()> before_exit_;
  Mutex mu_;
  CondVar cv_;
  bool armed_ GUARDED_BY(mu_) = false;
  bool done_ GUARDED_BY(mu_) = false;
};

// SIGTERM and SIGINT, waited for on a thread of their own, so they are seen whatever the main
// thread does. `on_signal(number)` runs on that thread, for the first of them; the signals are
// taken until the object goes away.
class StopSignals {
 public:
  explicit StopSignals(std::function<void(int)> on_signal) : signals_(loop_, SIGTERM, SIGINT) {
    signals_.async_wait([on_signal = std::move(on_signal)](const boost::system::error_code& ec, int sig) {
      if (!ec) on_signal(sig);
    });
    thread_ = std::thread([this] { loop_.run(); });
  }
  ~StopSignals() {
    loop_.stop();
    thread_.join();
  }
  StopSignals(const StopSignals&) = delete;
  StopSignals& operator=(const StopSignals&) = delete;

 private:
  boost::asio::io_context loop_;
  boost::asio::signal_set signals_;
  std::thread thread_;
};

}  // namespace kelvro::fw
