#pragma once
// The bridge to the Python sidecar process.
#include "command.hpp"

#include "kelvro/fw/async_mutex.hpp"

namespace kelvro {

// Process-wide state, registered empty at start-up.
struct SidecarSlot {
  fw::AsyncMutex mutex;
};

awaitable<ojson> sidecar_start(Invocation& inv);
awaitable<ojson> sidecar_stop(Invocation& inv);
awaitable<ojson> sidecar_call(Invocation& inv);
awaitable<ojson> sidecar_call_streaming(Invocation& inv);
awaitable<ojson> sidecar_send_cancel(Invocation& inv);
awaitable<ojson> sidecar_send_host_response(Invocation& inv);
awaitable<ojson> sidecar_subscribe_host_requests(Invocation& inv);

}  // namespace kelvro
