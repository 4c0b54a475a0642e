/*
 * Looks for a usable interpreter by running each candidate name in turn; the first that exits
 * successfully and prints something wins, and the answer has the same three keys either way.
 */
#include "system_python.hpp"

#include "process.hpp"
#include "runtime/provision_util.hpp"

namespace kelvro {

awaitable<ojson> probe_system_python(std::chrono::milliseconds limit) {
  for (const char* name : {"python3", "python"}) {
    SpawnOptions opt;
    opt.program = name;
    opt.args = {"--version"};
    opt.in = Stdio::Null;
    RunResult r;
    try {
      r = co_await run_collect(std::move(opt), limit);
    } catch (const std::exception&) {
      continue;  // did not start, or the wait failed
    }
    // A name that prints a version but fails or overruns the limit counts as absent, and the next
    // is tried.
    if (r.timed_out || !r.status.success()) continue;
    auto version = prov::lossy_trimmed(r.out);
    if (version.empty()) version = prov::lossy_trimmed(r.err);  // older interpreters print it there
    if (version.empty()) continue;
    ojson o = ojson::object();
    o["found"] = true;
    o["version"] = version;
    o["executable"] = name;
    co_return o;
  }
  ojson o = ojson::object();
  o["found"] = false;
  o["version"] = nullptr;
  o["executable"] = nullptr;
  co_return o;
}

// With the default limit, two hanging candidates take about 6 seconds.
awaitable<ojson> system_python_probe(Invocation&) { co_return co_await probe_system_python(); }

}  // namespace kelvro
