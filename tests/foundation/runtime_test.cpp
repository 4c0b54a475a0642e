// The runtime's blocking pool and the awaitable mutex.
#include "kelvro/fw/async_mutex.hpp"
#include "kelvro/fw/runtime.hpp"

#include <gtest/gtest.h>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace fw = kelvro::fw;
namespace asio = boost::asio;

namespace {

template <class T>
T run(fw::awaitable<T> a) {
  return asio::co_spawn(fw::Runtime::get().executor(), std::move(a), asio::use_future).get();
}

fw::awaitable<std::size_t> blocking_with_owned_captures() {
  // Captures that own heap memory. The job is named before the co_await: GCC 12 destroys a
  // lambda with such captures twice when it is written in place inside a co_await expression.
  std::size_t total = 0;
  for (int i = 0; i < 200; ++i) {
    auto job = [s = std::string(1000, 'x'), v = std::vector<int>(100, 1)] { return s.size() + v.size(); };
    total += co_await fw::run_blocking(std::move(job));
  }
  co_return total;
}

fw::awaitable<std::string> blocking_error() {
  try {
    auto job = [msg = std::string(200, 'e')]() -> void { throw std::runtime_error(msg); };
    co_await fw::run_blocking(std::move(job));
  } catch (const std::runtime_error& e) {
    co_return std::string(e.what());
  }
  co_return "";
}

}  // namespace

TEST(Runtime, BlockingWorkReturnsItsResultAndOwnsItsCaptures) {
  EXPECT_EQ(run(blocking_with_owned_captures()), 200u * 1100u);
  EXPECT_EQ(run(blocking_error()), std::string(200, 'e'));
}

TEST(Runtime, AsyncMutexServesOneHolderAtATime) {
  fw::AsyncMutex m;
  int inside = 0, max_inside = 0, done = 0;
  std::mutex counters;
  auto worker = [&]() -> fw::awaitable<int> {
    for (int i = 0; i < 50; ++i) {
      auto g = co_await m.lock();
      {
        std::lock_guard lk(counters);
        max_inside = std::max(max_inside, ++inside);
      }
      co_await fw::sleep_for(std::chrono::milliseconds(0));
      std::lock_guard lk(counters);
      --inside;
    }
    std::lock_guard lk(counters);
    co_return ++done;
  };
  std::vector<std::future<int>> fs;
  for (int i = 0; i < 8; ++i) fs.push_back(asio::co_spawn(fw::Runtime::get().executor(), worker(), asio::use_future));
  for (auto& f : fs) f.get();
  EXPECT_EQ(done, 8);
  EXPECT_EQ(max_inside, 1);
}
