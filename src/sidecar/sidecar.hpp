#pragma once
// The bridge to the Python sidecar process: starting and stopping it, plain and streaming
// calls over its line protocol, cancellation, and the sidecar's own requests to the front end.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

namespace kelvro {

// One started sidecar process (defined in sidecar.cpp).
struct Sidecar;
// The host-request subscriber slot of one sidecar, with the requests it delivered.
struct SidecarHostRequests;

// Process-wide state, registered empty at start-up: the running sidecar, if any.
struct SidecarSlot {
  // `exit_grace`: how long after the sidecar process has exited its standard output may stay
  // open (held by a process it left behind) before the calls still waiting are failed.
  explicit SidecarSlot(std::chrono::milliseconds exit_grace = std::chrono::seconds(2)) : exit_grace(exit_grace) {}

  fw::AsyncMutex mutex;
  std::shared_ptr<Sidecar> sidecar GUARDED_BY(mutex);
  std::uint64_t generation GUARDED_BY(mutex) = 0;  // of the last start
  // Sidecars stopped earlier, newest last: a cancel or host response that only one of them
  // still waits on goes to it (while calls keep it alive), not to the sidecar that runs now.
  struct Retired {
    std::weak_ptr<Sidecar> record;
    std::shared_ptr<SidecarHostRequests> host_requests;
  };
  std::deque<Retired> retired GUARDED_BY(mutex);
  static constexpr std::size_t kRetiredKept = 8;

  const std::chrono::milliseconds exit_grace;
};

awaitable<ojson> sidecar_start(Invocation& inv);
awaitable<ojson> sidecar_stop(Invocation& inv);
awaitable<ojson> sidecar_call(Invocation& inv);
awaitable<ojson> sidecar_call_streaming(Invocation& inv);
awaitable<ojson> sidecar_send_cancel(Invocation& inv);
awaitable<ojson> sidecar_send_host_response(Invocation& inv);
awaitable<ojson> sidecar_subscribe_host_requests(Invocation& inv);

// Diagnostics: the number of calls of the running sidecar that wait for a reply; nullopt when
// no sidecar runs or a lock is busy at this moment.
std::optional<std::size_t> sidecar_pending_calls(SidecarSlot& slot);

}  // namespace kelvro
