#pragma once
// The asynchronous runtime: one io_context run by one worker per processor, created on first
// use, plus a separate pool for blocking work (hashing, unpacking, copies).
#include <boost/asio.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <vector>
#include <type_traits>
#include <utility>

namespace kelvro::fw {

namespace asio = boost::asio;
using asio::awaitable;
using asio::use_awaitable;

class Runtime {
 public:
  // The process-wide runtime, created with its threads on the first call.
  static Runtime& get();

  asio::any_io_executor executor();
  asio::io_context& context() { return io_; }
  asio::thread_pool& blocking_pool() { return pool_; }
  unsigned workers() const { return workers_; }

  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

 private:
  Runtime();
  ~Runtime();
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool pool_;
  unsigned workers_;
  std::vector<std::thread> threads_;
};

namespace detail {
template <class R>
struct BlockingSignature {
  using type = void(std::exception_ptr, R);
};
template <>
struct BlockingSignature<void> {
  using type = void(std::exception_ptr);
};
}  // namespace detail

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result (or
// rethrows its exception) on the coroutine's own executor. This is deliberately not a
// coroutine itself: GCC 12 destroys a by-value argument of a coroutine that is called inside a
// co_await expression twice, so `fn` travels inside the operation instead.
template <class F>
auto run_blocking(F fn) {
  using R = std::invoke_result_t<F&>;
  using Sig = typename detail::BlockingSignature<R>::type;
  return asio::async_initiate<decltype(use_awaitable), Sig>(
      [](auto handler, F f) {
        auto ex = asio::get_associated_executor(handler);
        asio::post(Runtime::get().blocking_pool(),
                   [f = std::move(f), ex, handler = std::move(handler)]() mutable {
                     std::exception_ptr ep;
                     if constexpr (std::is_void_v<R>) {
                       try { f(); } catch (...) { ep = std::current_exception(); }
                       asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
                     } else {
                       std::optional<R> result;
                       try { result.emplace(f()); } catch (...) { ep = std::current_exception(); }
                       asio::post(ex, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
                         if (result) std::move(handler)(ep, std::move(*result));
                         else std::move(handler)(ep, R{});
                       });
                     }
                   });
      },
      use_awaitable, std::move(fn));
}

// Sleeps without blocking a worker.
awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace kelvro::fw
