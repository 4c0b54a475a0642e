#pragma once
// The asynchronous runtime: one io_context run by one worker per processor, created on first
// use, plus a separate pool for blocking work (hashing, unpacking, copies).
#include <boost/asio.hpp>

#include <exception>
#include <functional>
#include <optional>
#include <thread>
#include <type_traits>
#include <utility>
#include <vector>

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

// Runs `fn` on the blocking pool and resumes the awaiting coroutine with its result
// (or rethrows its exception) on the coroutine's own executor.
//
// GCC 12 destroys a lambda with owning captures (strings, vectors) twice when it is written in
// place inside a co_await expression. Name the job first and move it in:
//   auto job = [path] { ... };
//   auto result = co_await fw::run_blocking(std::move(job));
template <class F>
auto run_blocking(F fn) -> awaitable<std::invoke_result_t<F>> {
  using R = std::invoke_result_t<F>;
  auto ex = co_await asio::this_coro::executor;
  if constexpr (std::is_void_v<R>) {
    // The initiation is a named object (see the note above run_blocking).
    auto init = [&fn, ex](auto handler) {
      asio::post(Runtime::get().blocking_pool(), [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
        std::exception_ptr ep;
        try {
          fn();
        } catch (...) {
          ep = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), ep]() mutable { std::move(handler)(ep); });
      });
    };
    co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr)>(std::move(init), use_awaitable);
  } else {
    auto init = [&fn, ex](auto handler) {
      asio::post(Runtime::get().blocking_pool(), [fn = std::move(fn), ex, handler = std::move(handler)]() mutable {
        std::exception_ptr ep;
        std::optional<R> result;
        try {
          result.emplace(fn());
        } catch (...) {
          ep = std::current_exception();
        }
        asio::post(ex, [handler = std::move(handler), ep, result = std::move(result)]() mutable {
          std::move(handler)(ep, std::move(result));
        });
      });
    };
    auto out = co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, std::optional<R>)>(
        std::move(init), use_awaitable);
    co_return std::move(*out);
  }
}

// Sleeps without blocking a worker.
awaitable<void> sleep_for(std::chrono::milliseconds d);

}  // namespace kelvro::fw
