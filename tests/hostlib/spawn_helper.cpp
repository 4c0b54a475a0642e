// Starts `sleep 60` as its own child, prints the child's pid, then waits for the end of its
// standard input and leaves at once (no destructor runs), or is killed before that.
#include "process.hpp"

#include <cstdio>

#include <unistd.h>

int main() {
  boost::asio::io_context io;
  kelvro::SpawnOptions opt;
  opt.program = "sleep";
  opt.args = {"60"};
  opt.in = opt.out = opt.err = kelvro::Stdio::Null;
  auto child = kelvro::ChildProcess::spawn(io.get_executor(), opt);
  std::printf("%d\n", static_cast<int>(child->pid()));
  std::fflush(stdout);
  char buf[256];
  while (::read(0, buf, sizeof buf) > 0) {
  }
  ::_exit(0);
}
