#include "desktop_test_util.hpp"

#include <fcntl.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <fstream>
#include <stdexcept>

extern char** environ;

namespace kelvro::test {

namespace stdfs = std::filesystem;

EnvGuard::~EnvGuard() {
  // A variable that did not exist before is removed again instead of being left as an empty
  // string, since programs can tell the two apart.
  for (auto& [k, v] : saved_) {
    if (v)
      ::setenv(k.c_str(), v->c_str(), 1);
    else
      ::unsetenv(k.c_str());
  }
}

void EnvGuard::set(const std::string& name, const std::optional<std::string>& value) {
  // Only the first change of a name saves the old value. Setting the same variable twice therefore
  // still restores what was there before the guard. The text is copied because setenv may
  // invalidate the pointer from getenv.
  if (!saved_.count(name)) {
    const char* old = std::getenv(name.c_str());
    saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
  }
  if (value)
    ::setenv(name.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name.c_str());
}

FakeLauncher::FakeLauncher(const TempDir& dir, const std::string& name) : record_(dir / (name + ".record")) {
  auto bin = dir / "bin";
  stdfs::create_directories(bin);
  auto script = bin / name;
  // The script writes the argument count and then one argument per line, so a single address gives
  // two lines: 1 and the address. It appends, so repeated starts add up in the same record.
  std::ofstream(script) << "#!/bin/sh\n{ echo \"$#\"; for a in \"$@\"; do printf '%s\\n' \"$a\"; done; } >> '"
                        << record_.string() << "'\n";
  stdfs::permissions(script, stdfs::perms::owner_all);
  const char* old = std::getenv("PATH");
  // The fake directory goes in front, so its script is found before an installed program of the
  // same name, while the rest of the path still works.
  path_.set("PATH", bin.string() + ":" + (old ? old : "/usr/bin:/bin"));
}

std::vector<std::string> FakeLauncher::lines(std::chrono::milliseconds wait) const {
  auto until = std::chrono::steady_clock::now() + wait;
  for (;;) {
    std::ifstream f(record_);
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    // A complete record: the count line and that many arguments.
    bool complete = !out.empty() && out.size() >= 1 + static_cast<std::size_t>(std::stoi(out[0]));
    // The script may be caught halfway through writing, so a record counts as complete only when
    // all its arguments are there: a first line of 1 needs two lines in total. At the deadline the
    // function returns whatever it has, possibly nothing, and the caller's comparison fails.
    if (complete || std::chrono::steady_clock::now() >= until) return out;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// The order of the interfaces matters: the constructor registers the first at the notification
// path and the second at the file manager path, by index.
constexpr const char* kIntrospection = R"xml(
<node>
  <interface name="org.freedesktop.Notifications">
    <method name="GetCapabilities"><arg type="as" direction="out"/></method>
    <method name="Notify">
      <arg type="s" direction="in"/><arg type="u" direction="in"/><arg type="s" direction="in"/>
      <arg type="s" direction="in"/><arg type="s" direction="in"/><arg type="as" direction="in"/>
      <arg type="a{sv}" direction="in"/><arg type="i" direction="in"/><arg type="u" direction="out"/>
    </method>
  </interface>
  <interface name="org.freedesktop.FileManager1">
    <method name="ShowItems"><arg type="as" direction="in"/><arg type="s" direction="in"/></method>
  </interface>
</node>)xml";

}  // namespace

PrivateBus::PrivateBus(bool body_markup) : markup_(body_markup) {
  int out[2];
  // Close-on-exec keeps the original pipe ends out of the daemon, which keeps only the copy made
  // as its standard output. If the program cannot be started, the pipe closes and the parent reads
  // an empty address.
  if (::pipe2(out, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
  // The daemon dies with this process, even when a test crashes.
  pid_t pid = ::fork();
  if (pid == 0) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::dup2(out[1], 1);
    ::execlp("dbus-daemon", "dbus-daemon", "--session", "--nofork", "--print-address=1", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(out[1]);
  if (pid < 0) {
    ::close(out[0]);
    throw std::runtime_error("cannot start dbus-daemon");
  }
  daemon_pid_ = pid;
  std::string address;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') address += c;
  ::close(out[0]);
  if (address.empty()) throw std::runtime_error("dbus-daemon printed no address");
  env_.set("DBUS_SESSION_BUS_ADDRESS", address);

  std::mutex ready_mu;
  std::condition_variable ready_cv;
  bool ready = false;
  std::string error;
  ctx_ = g_main_context_new();
  loop_ = g_main_loop_new(ctx_, FALSE);
  thread_ = std::thread([&, address] {
    // GDBus delivers method calls to the context that is the thread's default at registration.
    // This has to come first so that on_call runs in this thread's loop.
    g_main_context_push_thread_default(ctx_);
    GError* err = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        address.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &err);
    if (conn_) {
      GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
      static const GDBusInterfaceVTable vtable = {&PrivateBus::on_call, nullptr, nullptr, {}};
      g_dbus_connection_register_object(conn_, "/org/freedesktop/Notifications", node->interfaces[0], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_connection_register_object(conn_, "/org/freedesktop/FileManager1", node->interfaces[1], &vtable, this,
                                        nullptr, nullptr);
      g_dbus_node_info_unref(node);
      // The names are requested after the objects are registered, so a client that finds a name
      // can also reach its object.
      for (const char* name : {"org.freedesktop.Notifications", "org.freedesktop.FileManager1"}) {
        GVariant* r = g_dbus_connection_call_sync(
            conn_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "RequestName",
            g_variant_new("(su)", name, 4u), nullptr, G_DBUS_CALL_FLAGS_NONE, 5000, nullptr, nullptr);
        if (r) g_variant_unref(r);
      }
    } else {
      error = err ? err->message : "cannot connect";
      if (err) g_error_free(err);
    }
    {
      std::lock_guard lk(ready_mu);
      // This is also set when the connection failed, because the constructor waits for it and
      // would otherwise hang.
      ready = true;
    }
    ready_cv.notify_all();
    if (conn_) g_main_loop_run(loop_);
    g_main_context_pop_thread_default(ctx_);
  });
  std::unique_lock lk(ready_mu);
  ready_cv.wait(lk, [&] { return ready; });
  if (!conn_) throw std::runtime_error("cannot connect to the private bus: " + error);
}

PrivateBus::~PrivateBus() {
  // The loop is stopped and the thread joined before anything is released. After that no handler
  // can run, so the recorded calls can be released without the lock.
  if (loop_) g_main_loop_quit(loop_);
  if (thread_.joinable()) thread_.join();
  if (conn_) {
    g_dbus_connection_close_sync(conn_, nullptr, nullptr);
    g_object_unref(conn_);
  }
  if (loop_) g_main_loop_unref(loop_);
  if (ctx_) g_main_context_unref(ctx_);
  for (auto& c : calls_) g_variant_unref(c.params);
  if (daemon_pid_ > 0) {
    ::kill(daemon_pid_, SIGTERM);
    int st;
    ::waitpid(daemon_pid_, &st, 0);
  }
}

void PrivateBus::on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                         GVariant* params, GDBusMethodInvocation* inv, gpointer self) {
  auto* b = static_cast<PrivateBus*>(self);
  std::string m = method;
  {
    std::lock_guard lk(b->mu_);
    // The extra reference keeps the arguments alive after the call has been answered; the
    // destructor gives it back.
    b->calls_.push_back(Call{m, g_variant_ref(params)});
  }
  b->cv_.notify_all();
  // Each call is recorded first and then answered, since a client waiting for a reply would
  // otherwise block until its timeout.
  if (m == "GetCapabilities") {
    GVariantBuilder caps;
    g_variant_builder_init(&caps, G_VARIANT_TYPE("as"));
    g_variant_builder_add(&caps, "s", "body");
    if (b->markup_) g_variant_builder_add(&caps, "s", "body-markup");
    g_dbus_method_invocation_return_value(inv, g_variant_new("(as)", &caps));
  } else if (m == "Notify") {
    g_dbus_method_invocation_return_value(inv, g_variant_new("(u)", 7u));
  } else {
    g_dbus_method_invocation_return_value(inv, nullptr);
  }
}

// The returned entries share their argument pointers with the bus and hold no reference of their
// own, so they are valid only while the bus object exists.
std::vector<PrivateBus::Call> PrivateBus::wait_calls(const std::string& method, std::size_t n,
                                                     std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  auto matching = [&] {
    std::vector<Call> out;
    for (auto& c : calls_)
      if (c.method == method) out.push_back(c);
    return out;
  };
  // Calls that arrived before the wait count too. On a timeout the result is shorter than n, so
  // callers check its size.
  cv_.wait_for(lk, limit, [&] { return matching().size() >= n; });
  return matching();
}

}  // namespace kelvro::test
