#include "kelvro/fw/runtime.hpp"

#include <algorithm>

namespace kelvro::fw {

Runtime& Runtime::get() {
  // Created on first use; lives until the process ends (never destroyed, so no worker is
  // joined during static destruction).
  static Runtime* rt = new Runtime();
  return *rt;
}

Runtime::Runtime()
    : guard_(asio::make_work_guard(io_)),
      pool_(std::max(2u, std::thread::hardware_concurrency())),
      workers_(std::max(1u, std::thread::hardware_concurrency())) {
  for (unsigned i = 0; i < workers_; ++i) threads_.emplace_back([this] { io_.run(); });
}

Runtime::~Runtime() {
  guard_.reset();
  io_.stop();
  for (auto& t : threads_) t.join();
  pool_.join();
}

asio::any_io_executor Runtime::executor() { return io_.get_executor(); }

awaitable<void> sleep_for(std::chrono::milliseconds d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(use_awaitable);
}

}  // namespace kelvro::fw
