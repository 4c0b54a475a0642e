#include "kelvro/fw/log.hpp"

#include <cstdio>
#include <mutex>

namespace kelvro::fw {
namespace {
std::mutex g_mu;
LogSink g_sink;
}  // namespace

void log_line(std::string_view line) {
  std::lock_guard lk(g_mu);
  if (g_sink) {
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink sink) {
  std::lock_guard lk(g_mu);
  auto old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace kelvro::fw
