// Streaming throughput of the HTTP service against curl on the same loopback transfer.
// Prints bytes per second of each and their ratio. Usage: http_stream_bench [MiB] [rounds]
#include "net_fixture.hpp"
#include "services.hpp"

#include <chrono>
#include <cstdio>
#include <cstdlib>

using namespace kelvro;
using namespace kelvro::test;
using Clock = std::chrono::steady_clock;

int main(int argc, char** argv) {
  std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 256;
  int rounds = argc > 2 ? std::atoi(argv[2]) : 3;
  const std::size_t total = mib << 20;
  std::string block(1 << 20, 'x');
  for (std::size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>('a' + i % 26);

  TestServer server;
  server.on("/stream", [&](TestServer::Exchange& ex) {
    ex.write("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\nContent-Length: " + std::to_string(total) +
             "\r\n\r\n");
    // The total is a whole number of 1 MiB blocks, so the loop sends exactly the announced
    // Content-Length: 256 gives 268,435,456 bytes in 256 writes.
    for (std::size_t sent = 0; sent < total; sent += block.size()) ex.write(block);
  });
  // Declared after the server, the host is destroyed first, while the server still runs.
  TestApp host({fw::make_http_service}, {server.origin()});

  auto via_service = [&] {
    // fetch answers with an id that fetch_send and each later read must name.
    auto rid = host.call("plugin:http|fetch", {{"url", server.url("/stream")}}).value;
    host.call("plugin:http|fetch_send", {{"rid", rid}});
    std::size_t got = 0, reads = 0;
    for (;;) {
      auto a = host.call("plugin:http|fetch_read_body", {{"rid", rid}});
      if (!a.ok) {
        std::fprintf(stderr, "read failed: %s\n", a.error.c_str());
        std::exit(1);
      }
      got += unb64(a.value["data"].get<std::string>()).size();  // as the page decodes it
      ++reads;
      if (a.value["done"].get<bool>()) break;
    }
    // A short or overlong body ends the run, so no rate is printed for an incomplete transfer.
    if (got != total) std::exit(1);
    return reads;
  };
  auto via_curl = [&] {
    std::string cmd = "curl -s -o /dev/null " + server.url("/stream");
    if (std::system(cmd.c_str()) != 0) std::exit(1);
  };
  auto time = [](auto fn) {
    auto t0 = Clock::now();
    fn();
    return std::chrono::duration<double>(Clock::now() - t0).count();
  };

  via_service();  // warm-up
  double best_service = 1e9, best_curl = 1e9;
  std::size_t reads = 0;
  for (int i = 0; i < rounds; ++i) {
    // Both sides run in turn within each round and the smallest time of each is kept, which drops
    // rounds slowed by other load. The time of curl includes starting its process.
    best_curl = std::min(best_curl, time(via_curl));
    best_service = std::min(best_service, time([&] { reads = via_service(); }));
  }
  double mb = static_cast<double>(total) / 1e6;
  std::printf("transfer: %zu MiB over loopback, best of %d\n", mib, rounds);
  std::printf("curl:          %8.1f MB/s\n", mb / best_curl);
  std::printf("http service:  %8.1f MB/s  (%zu reads, in-process calls, Base64 decoded)\n", mb / best_service, reads);
  // Both move the same bytes, so the times divided this way give the ratio of the rates: 0.2 s for
  // curl and 0.4 s for the service print 0.50.
  std::printf("ratio service/curl: %.2f\n", best_curl / best_service);
}
