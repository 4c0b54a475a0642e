// kelvro-reaper: runs one program of the agent (a shell command, an MCP or language server,
// the sidecar, git) and keeps everything it starts. The reaper is the subreaper of that tree:
// whatever the program leaves behind in the background or in a session of its own is handed
// to the reaper when its parent ends, is reaped here as it ends, and is ended with the rest of
// the tree when the host says so, when the host closes its end of the control pipe, or when
// the host dies however it dies (the parent-death signal and the pipe's end both tell).
//
//   kelvro-reaper <control fd> <status fd> <executable> <argv0> [args...]
//
// Standard input, output, error, the working folder and the environment are the program's
// own: the host set them up before starting the reaper. Control bytes from the host:
//   'k' SIGKILL to the program's process group    't' SIGTERM to it
//   'e' end the whole tree and leave               (end of the pipe: the same)
// Status records to the host, 8 bytes each (a kind letter, three zero bytes, a native int):
//   'P' pid: the program runs                      'E' errno: it could not be started
//   'X' code: the program exited                   'S' signal: a signal ended it
// The reaper leaves once the tree is empty or ended.
#include "reaper_protocol.hpp"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unordered_map>
#include <vector>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/signalfd.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

using kelvro::reaper::Record;

int status_fd = -1;

void report(char kind, int value) {
  Record r{};
  r.kind = kind;
  r.value = value;
  // The host may be gone (SIGPIPE is ignored here): the write then simply fails.
  while (::write(status_fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The processes below the reaper, found through the parent of every process.
std::vector<pid_t> descendants() {
  std::unordered_map<pid_t, std::vector<pid_t>> by_parent;
  DIR* d = ::opendir("/proc");
  if (!d) return {};
  while (dirent* e = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || pid <= 0) continue;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%ld/stat", pid);
    int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[512];
    ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    buf[n] = '\0';
    // "pid (name) state ppid ...": the name may hold blanks and parentheses.
    const char* close = std::strrchr(buf, ')');
    char state = 0;
    int ppid = 0;
    if (!close || std::sscanf(close + 1, " %c %d", &state, &ppid) != 2) continue;
    by_parent[ppid].push_back(static_cast<pid_t>(pid));
  }
  ::closedir(d);
  std::vector<pid_t> out, todo{::getpid()};
  while (!todo.empty()) {
    pid_t p = todo.back();
    todo.pop_back();
    auto it = by_parent.find(p);
    if (it == by_parent.end()) continue;
    for (pid_t c : it->second) {
      out.push_back(c);
      todo.push_back(c);
    }
  }
  return out;
}

struct Tree {
  pid_t program = -1;
  bool program_reaped = false;

  // Reaps every child that has ended; answers false once the reaper has no child left.
  bool reap_ended() {
    for (;;) {
      siginfo_t si{};
      if (::waitid(P_ALL, 0, &si, WEXITED | WNOHANG) != 0) {
        if (errno == EINTR) continue;
        return errno != ECHILD;
      }
      if (si.si_pid == 0) return true;
      if (si.si_pid == program && !program_reaped) {
        program_reaped = true;
        report(si.si_code == CLD_EXITED ? 'X' : 'S', si.si_status);
      }
    }
  }

  void signal_program(int sig) const {
    if (!program_reaped && program > 0) ::kill(-program, sig);
  }

  // Kills the whole tree: everything below the reaper, again and again, until no child is
  // left (what a dying process started is handed here, so the next round finds it).
  [[noreturn]] void end() {
    for (;;) {
      for (pid_t pid : descendants()) ::kill(pid, SIGKILL);
      siginfo_t si{};
      int rc = ::waitid(P_ALL, 0, &si, WEXITED);
      if (rc != 0 && errno == ECHILD) break;
      if (rc == 0 && si.si_pid == program && !program_reaped) {
        program_reaped = true;
        report(si.si_code == CLD_EXITED ? 'X' : 'S', si.si_status);
      }
      if (!reap_ended()) break;
    }
    ::_exit(0);
  }
};

// Starts the program as the reaper's child in a process group of its own; answers its pid,
// or -1 with errno set.
pid_t start_program(const char* path, char** argv) {
  int errpipe[2];
  if (::pipe2(errpipe, O_CLOEXEC) != 0) return -1;
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(errpipe[0]);
    ::close(errpipe[1]);
    errno = e;
    return -1;
  }
  if (pid == 0) {
    ::setpgid(0, 0);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    sigset_t none;
    ::sigemptyset(&none);
    ::signal(SIGPIPE, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execv(path, argv);
    int e = errno;
    (void)!::write(errpipe[1], &e, sizeof e);
    ::_exit(127);
  }
  ::close(errpipe[1]);
  int e = 0;
  ssize_t n;
  while ((n = ::read(errpipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(errpipe[0]);
  // The program's standard streams are its own: holding them here would keep its pipes
  // open after it has ended.
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null >= 0) {
    for (int fd = 0; fd < 3; ++fd) ::dup2(null, fd);
    ::close(null);
  }
  if (n == static_cast<ssize_t>(sizeof e)) {
    siginfo_t si{};
    ::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED);
    errno = e;
    return -1;
  }
  return pid;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: kelvro-reaper <control fd> <status fd> <executable> <argv0> [args...]\n");
    return 2;
  }
  const int control = std::atoi(argv[1]);
  status_fd = std::atoi(argv[2]);
  ::fcntl(control, F_SETFD, FD_CLOEXEC);
  ::fcntl(status_fd, F_SETFD, FD_CLOEXEC);
  ::signal(SIGPIPE, SIG_IGN);

  // Ending signals and the children's ends are read as events.
  sigset_t events;
  ::sigemptyset(&events);
  for (int sig : {SIGCHLD, SIGTERM, SIGHUP, SIGINT, SIGQUIT}) ::sigaddset(&events, sig);
  ::sigprocmask(SIG_BLOCK, &events, nullptr);
  int sigfd = ::signalfd(-1, &events, SFD_CLOEXEC | SFD_NONBLOCK);

  Tree tree;
  ::prctl(PR_SET_CHILD_SUBREAPER, 1);
  ::prctl(PR_SET_PDEATHSIG, SIGTERM);

  tree.program = start_program(argv[3], argv + 4);
  if (tree.program < 0) {
    report('E', errno);
    return 0;
  }
  report('P', tree.program);

  for (;;) {
    pollfd fds[2] = {{control, POLLIN, 0}, {sigfd, POLLIN, 0}};
    if (::poll(fds, sigfd >= 0 ? 2 : 1, sigfd >= 0 ? -1 : 100) < 0 && errno != EINTR) tree.end();
    if (fds[0].revents) {
      char cmd = 0;
      ssize_t n = ::read(control, &cmd, 1);
      if (n == 0 || (n < 0 && errno != EINTR && errno != EAGAIN)) tree.end();
      if (n == 1) {
        if (cmd == 'k') tree.signal_program(SIGKILL);
        if (cmd == 't') tree.signal_program(SIGTERM);
        if (cmd == 'e') tree.end();
      }
    }
    if (sigfd >= 0 && (fds[1].revents & POLLIN)) {
      signalfd_siginfo si{};
      while (::read(sigfd, &si, sizeof si) == static_cast<ssize_t>(sizeof si))
        if (si.ssi_signo != SIGCHLD) tree.end();
    }
    if (!tree.reap_ended()) break;
  }
  return 0;
}
