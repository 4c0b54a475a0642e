#pragma once
// Diagnostics that never reach the user: one line each, on standard error by default.
// Tests install their own sink to assert the lines.
#include <functional>
#include <string>
#include <string_view>

namespace kelvro::fw {

using LogSink = std::function<void(std::string_view line)>;

// Writes one diagnostic line through the current sink (thread-safe).
void log_line(std::string_view line);

// Replaces the sink; returns the previous one. An empty sink restores standard error.
LogSink set_log_sink(LogSink sink);

}  // namespace kelvro::fw
