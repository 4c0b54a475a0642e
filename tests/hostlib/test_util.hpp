#pragma once
// Small helpers of the host-library tests.
#include "process.hpp"
#include "wait_util.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/use_future.hpp>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <sys/types.h>

namespace kelvro::test {

// Runs `a` on `io` to its end and answers its result (or rethrows).
template <class T>
T run_on(asio::io_context& io, awaitable<T> a) {
  auto f = asio::co_spawn(io, std::move(a), asio::use_future);
  io.restart();
  io.run();
  return f.get();
}

// A fresh folder removed at the end of the test.
struct TempDir {
  std::filesystem::path path;
  TempDir() {
    std::random_device rd;
    path = std::filesystem::temp_directory_path() / ("kelvro-hostlib-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
};

inline void write_file(const std::filesystem::path& p, const std::string& text, std::filesystem::perms perms) {
  std::ofstream(p, std::ios::binary) << text;
  std::filesystem::permissions(p, perms);
}

}  // namespace kelvro::test
