#pragma once
// The headless host: the same application without a window, reached by a browser over a
// loopback WebSocket. Serves the embedded front end; the IPC needs the start-up token.
#include "kelvro/fw/app.hpp"

#include "virtual_window.hpp"

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>

namespace kelvro::fw {

// What one connection may take of the listener. Tests lower the time limits.
struct ListenerLimits {
  std::chrono::milliseconds head_timeout{10'000};  // for a request head, and between requests
  std::chrono::milliseconds idle_timeout{30'000};  // a WebSocket silent this long is pinged, then closed
  std::size_t max_connections = 64;                // open at once, WebSocket and plain HTTP together
  std::size_t frame_limit = 64u << 20;             // the largest request frame
  std::size_t frame_budget = 128u << 20;           // request frames being read or waiting to be routed,
                                                   // all connections together
};

struct HeadlessOptions {
  unsigned short port = 0;  // 0: a free port
  std::string token;        // empty: a random one
  ListenerLimits limits;
  // Runs when the main thread has not stopped within kForcedStopGrace of a stop request, just
  // before the process ends without it (ends the children the host started).
  std::function<void()> before_forced_exit;
};

// Runs the headless host until SIGTERM, SIGINT or the end of standard input. Prints the ready
// line `KELVRO_HEADLESS http://127.0.0.1:<port>/?token=<token>` on standard output.
int run_headless(App& app, const HeadlessOptions& opt);

}  // namespace kelvro::fw
