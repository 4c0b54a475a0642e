#pragma once
// Start-up of the host: the process-wide states, the platform services in their fixed order,
// the command dispatcher and the configuration built on its own start-up thread.
#include "kelvro/fw/app.hpp"
#include "kelvro/fw/context.hpp"

#include <map>
#include <memory>
#include <string>

namespace kelvro {

// Stack size of the thread that builds the configuration.
inline constexpr std::size_t CONTEXT_THREAD_STACK = 8 * 1024 * 1024;

// Assembles the configuration record: identity, window, security policy, updater, grants and
// the embedded front end (taken over from the caller).
fw::Context generate_context(fw::EmbeddedAssetTable assets);

// Runs generate_context on a thread with CONTEXT_THREAD_STACK bytes of stack and waits for it.
// A thread that cannot be created stops the process ("unable to create thread with 8MiB
// stack"); a failing generate_context ends it with exit code 101.
fw::Context generate_context_on_startup_thread(fw::EmbeddedAssetTable assets);

// Start-up up to the event loop: everything the host registers, and the application built
// from it. The caller (the window host or the headless host) then runs the event loop.
// `options` are the host's settings for the services (the headless host's test seams).
std::unique_ptr<fw::App> build_application(fw::Paths paths, const std::map<std::string, std::string>& options = {});

}  // namespace kelvro
