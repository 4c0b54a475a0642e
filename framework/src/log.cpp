/*
 * Writes log lines to a replaceable sink, or to stderr when none is set.
 */
#include "kelvro/fw/log.hpp"

#include "kelvro/fw/guarded.hpp"

#include <cstdio>

namespace kelvro::fw {
namespace {
Mutex g_mu;
LogSink g_sink GUARDED_BY(g_mu);
}  // namespace

void log_line(std::string_view line) {
  Lock lk(g_mu);
  if (g_sink) {
    // The sink runs with g_mu held, so set_log_sink waits until it returns.
    g_sink(line);
    return;
  }
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fputc('\n', stderr);
  std::fflush(stderr);
}

LogSink set_log_sink(LogSink sink) {
  Lock lk(g_mu);
  auto old = std::move(g_sink);
  g_sink = std::move(sink);
  return old;
}

}  // namespace kelvro::fw
