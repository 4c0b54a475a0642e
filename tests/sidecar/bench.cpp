// Round trips per second through the sidecar bridge, against the fake sidecar: small plain
// calls one after another and eight at a time, and streaming calls with 100 progress events.
// Usage: sidecar_bench [plain_calls] [streaming_calls]
#include "harness.hpp"

#include <cstdio>
#include <cstdlib>

using namespace kelvro::sidecar_test;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

ojson small_call() { return ojson::parse(R"({"method":"echo","extra":{"tool":"t","args":{"path":"/tmp/a.txt"}}})"); }

}  // namespace

int main(int argc, char** argv) {
  const int plain = argc > 1 ? std::atoi(argv[1]) : 5000;
  const int streaming = argc > 2 ? std::atoi(argv[2]) : 500;
  // Declared before the host and so destroyed after it, which keeps log lines going to the capture
  // while the host shuts down too.
  LogCapture quiet;
  Host host;
  auto dir = host.root() / "fake";
  stdfs::create_directories(dir);
  ::setenv("FAKE_SIDECAR_DIR", dir.c_str(), 1);
  ojson start = ojson::object();
  start["pythonExe"] = SIDECAR_TEST_PYTHON;
  start["hostMain"] = SIDECAR_FAKE_SCRIPT;
  if (!host.call("sidecar_start", start).ok) return 1;
  for (int i = 0; i < 200; ++i) host.call("sidecar_call", small_call());  // warm-up

  auto t0 = Clock::now();
  // Each call waits for its answer before the next goes out, so this rate is the inverse of one
  // full round trip, the hop through the event loop included.
  for (int i = 0; i < plain; ++i)
    if (!host.call("sidecar_call", small_call()).ok) return 1;
  double seq = plain / seconds_since(t0);

  t0 = Clock::now();
  // The next eight start only when the whole batch has answered, so the slowest call holds back
  // its batch: 16 calls make two waves, not a steady eight in flight.
  for (int i = 0; i < plain; i += 8) {
    std::vector<std::future<kelvro::fw::Answer>> batch;
    for (int k = 0; k < 8; ++k) batch.push_back(host.call_async("sidecar_call", small_call()));
    for (auto& f : batch)
      if (!f.get().ok) return 1;
  }
  double par = plain / seconds_since(t0);

  t0 = Clock::now();
  for (int i = 0; i < streaming; ++i) {
    std::uint64_t ch;
    ojson a = ojson::parse(R"({"method":"stream","extra":{"count":100}})");
    // channel() writes the new id into ch, and a fresh channel per call keeps the counts apart.
    // The 102 messages awaited below are one started event, 100 progress events and one result.
    a["onEvent"] = host.channel(ch);
    if (!host.call("sidecar_call_streaming", a).ok) return 1;
    if (host.page().wait_count(ch, 102).size() != 102) return 1;
  }
  double str = streaming / seconds_since(t0);

  std::printf("plain sidecar_call, one at a time:   %8.0f round trips/s (%d calls)\n", seq, plain);
  std::printf("plain sidecar_call, eight at a time: %8.0f round trips/s (%d calls)\n", par, plain);
  std::printf("sidecar_call_streaming, 100 progress events each: %6.0f calls/s = %8.0f events/s (%d calls)\n", str,
              str * 102, streaming);
  return 0;
}
