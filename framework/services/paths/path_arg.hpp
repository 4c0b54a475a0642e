#pragma once
// The path arguments of the services' commands, in one type, so that no command can forget a
// check. A path is taken from the call's arguments, checked against the file-system scope (on
// its canonical form, so ".." and symbolic links cannot lead out) or, for a call of a working
// folder (`workdir`), located below that folder as written, and then reached from its allowed
// folder in one step by the Resolver, so that a folder changed on disk after the check cannot
// lead out either.
//
// What a command does with its path is its PathUse: whether it changes the entry (an entry
// the scope grants for reading only refuses every such command, and below a working folder a
// way through ".git" is refused), whether it may create the file through a final link,
// whether it acts on a final link itself. Below a working folder the application's own
// folders (configuration, data, cache and state) are refused to every command, and the
// documents folder's application folder (other than the conversation's own working folder,
// which lies in it) to every command that changes something; so are they to a call that
// says `ownFolders: false` (a tool's read of a file handed over by name).
#include "beneath.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/scope.hpp"
#include "kelvro/fw/service.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <cstdint>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::fw {

class App;

// "failed to <what> '<path>': <system text> (os error N)"
std::string os_error(const std::string& what, const std::string& path, int err);

// A path argument inside the scope: the path as the page sent it, and where it lies.
struct Target {
  std::string shown;
  FsScope::Location loc;
  bool too_long = false;  // longer than the system takes (a path, or one name in it)
  // Set for a path of a working folder (`loc.top`): resolved name by name below it.
  std::optional<beneath::Inside> inside = std::nullopt;
};

// What a command does with its path argument.
struct PathUse {
  enum class Access { Read, Write };
  Access access = Access::Read;
  // The command may create the file by following a final symbolic link, so a link whose
  // target does not exist (and therefore cannot be checked) is refused as well.
  bool creates = false;
  // The command acts on a final link itself, so only the folder holding it is resolved.
  bool link_itself = false;
  // For a call of a working folder: a path that is not below it is checked against the scope
  // as without the folder (the source of a copy into the folder), instead of refused.
  bool elsewhere_in_scope = false;

  static PathUse read() { return {}; }
  static PathUse read_entry() { return {.access = Access::Read, .link_itself = true}; }
  static PathUse write() { return {.access = Access::Write}; }
  static PathUse create() { return {.access = Access::Write, .creates = true}; }
  static PathUse write_entry() { return {.access = Access::Write, .link_itself = true}; }
  PathUse anywhere_in_scope(bool v = true) const {
    auto u = *this;
    u.elsewhere_in_scope = v;
    return u;
  }
};

// Every operation opens the target's allowed folder and walks below it in one step, so a
// folder that another process swaps for a link after the scope check leads nowhere else; such
// an attempt is refused like any path outside the scope.
class Resolver {
 public:
  explicit Resolver(beneath::Walk walk) : walk_(walk) {}
  const beneath::Walk& walk() const { return walk_; }

  // How a failure of the system is described: "failed to <verb> '<path>': ..." by default.
  using Describe = std::function<std::string(int err)>;

  // Runs `op`, turning a failed step into the service's error: a refusal for a path that
  // would have left the scope, the system's description otherwise.
  template <class F>
  auto guarded(const Target& t, const char* verb, const Describe& describe, F&& op) const {
    auto fail = [&](int err) { return Failure(describe ? describe(err) : os_error(verb, t.shown, err), err); };
    if (t.too_long) throw fail(ENAMETOOLONG);
    try {
      return op();
    } catch (const beneath::Error& e) {
      if (e.escape) throw ServiceError(scope_refusal("path", t.shown));
      throw fail(e.err);
    }
  }

  // A failure of the system while reaching a target, with its error number.
  struct Failure : ServiceError {
    Failure(std::string text, int err) : ServiceError(std::move(text)), err(err) {}
    int err;
  };

  // Opens the target itself with open(2) `flags`.
  beneath::Fd open(const Target& t, int flags, mode_t mode, const char* verb, const Describe& describe = {}) const {
    return guarded(t, verb, describe, [&] {
      auto top = beneath::open_top(t.loc.top);
      if (!t.inside) return beneath::open_below(top.get(), t.loc.rel, flags, mode, walk(t));
      auto at = beneath::resolve_inside(top.get(), t.loc.rel, beneath::Last::follow_link, *t.inside);
      int fd = ::openat(at.dir.get(), at.name.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode);
      // A link found where the walk saw none was put there since.
      if (fd < 0) throw beneath::Error{errno, errno == ELOOP || beneath::is_link(at.dir.get(), at.name)};
      return beneath::Fd(fd);
    });
  }

  // Opens the target to read or write its bytes: never waiting for a writer or reader of a
  // FIFO, and refusing anything that is not a regular file (a folder, a FIFO, a device).
  beneath::Fd open_file(const Target& t, int flags, mode_t mode, const char* verb,
                        const Describe& describe = {}) const {
    beneath::Fd fd;
    try {
      fd = open(t, flags | O_NONBLOCK, mode, verb, describe);
    } catch (const Failure& f) {
      // A FIFO that nobody reads, opened for writing.
      if (f.err == ENXIO) throw Failure(not_regular(verb, t.shown, describe), EINVAL);
      throw;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) throw Failure(describe ? describe(errno) : os_error(verb, t.shown, errno), errno);
    if (!S_ISREG(st.st_mode)) {
      const int err = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
      std::string text = describe ? describe(err) : os_error(verb, t.shown, err);
      if (err == EINVAL) text = not_regular(verb, t.shown, describe);
      throw Failure(std::move(text), err);
    }
    ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
    return fd;
  }

  // The refusal of an entry that is not a regular file.
  static std::string not_regular(const char* verb, const std::string& path, const Describe& describe) {
    if (describe) return describe(EINVAL) + " (not a regular file)";
    return "failed to " + std::string(verb) + " '" + path + "': not a regular file";
  }

  // 0 when the target can be reached, else the system's error number (a refusal is thrown).
  // A link whose target does not exist leads nowhere: it answers "missing" wherever it points.
  int probe(const Target& t) const {
    if (t.too_long) return ENAMETOOLONG;
    try {
      open(t, O_PATH, 0, "examine");
      return 0;
    } catch (const Failure& f) {
      return f.err;
    } catch (const ServiceError&) {
      // (Below a working folder the walk has told missing from refused already.)
      struct stat st {};
      if (!t.inside && ::stat(t.shown.c_str(), &st) != 0 && errno == ENOENT) return ENOENT;
      throw;
    }
  }

  // The folder that holds the target's entry, and the entry's name there.
  struct Parent {
    beneath::Fd dir;
    std::string name;
  };
  Parent parent(const Target& t, const char* verb) const {
    return guarded(t, verb, {}, [&] {
      if (t.inside) {
        auto top = beneath::open_top(t.loc.top);
        auto at = beneath::resolve_inside(top.get(), t.loc.rel, beneath::Last::entry_itself, *t.inside);
        return Parent{std::move(at.dir), std::move(at.name)};
      }
      if (t.loc.rel.empty()) {
        // The allowed folder itself: its own folder is reached without following any link.
        return Parent{beneath::open_top(t.loc.top.parent_path()), t.loc.top.filename().string()};
      }
      auto top = beneath::open_top(t.loc.top);
      return Parent{beneath::open_below(top.get(), t.loc.rel.parent_path(), O_PATH | O_DIRECTORY, 0, walk(t)),
                    t.loc.rel.filename().string()};
    });
  }

  // Creates the target folder and the missing folders above it.
  void make_dirs(const Target& t, const char* verb) const {
    guarded(t, verb, {}, [&] {
      if (t.inside) {
        auto top = beneath::open_top(t.loc.top);
        beneath::resolve_inside(top.get(), t.loc.rel, beneath::Last::make_folders, *t.inside);
        return 0;
      }
      beneath::Fd top;
      try {
        top = beneath::open_top(t.loc.top);
      } catch (const beneath::Error& e) {
        if (e.err != ENOENT) throw;
        // The allowed folder is not there yet: it is made with the folders leading to it.
        auto root = beneath::open_top("/");
        top = beneath::make_dirs(root.get(), t.loc.top.relative_path(), walk_);
      }
      beneath::make_dirs(top.get(), t.loc.rel, walk(t));
      return 0;
    });
  }

 private:
  beneath::Walk walk(const Target& t) const {
    auto w = walk_;
    w.no_links = w.no_links || t.loc.exact;
    return w;
  }
  beneath::Walk walk_;
};

// Takes the path arguments of calls: the one way every service reads a path.
class PathArgs {
 public:
  PathArgs(App& app, beneath::Walk walk);
  // With the walk of this kernel (openat2 where it has it, else one name at a time).
  explicit PathArgs(App& app);

  // The path argument `key` of `c` for `use`, or a refusal (ServiceError) before anything
  // happens. The call's `workdir` and `noLinks` apply (see the file-system service).
  Target path(const ServiceCall& c, const char* key, const PathUse& use) const;

  // A path given as text (one a command made of its arguments, or read from a record) for
  // `use`, checked against the scope as a call's path without a working folder is.
  Target path_of(const std::string& text, const PathUse& use) const;

  // True for a path whose own final link leads out of the scope while the folder holding it
  // lies inside: there is nothing there that this window may see.
  bool final_link_leads_out(const ServiceCall& c) const;

  const Resolver& resolver() const { return resolver_; }

 private:
  std::optional<std::string> workdir_arg(const ServiceCall& c) const;
  std::optional<FsScope::Location> below_workdir(const std::string& p, const std::string& dir) const;
  // The application's own folders below the folder `top`, relative to it, that no command
  // of `access` may reach through it; nullopt when `top` itself lies in one of them.
  std::optional<std::vector<std::filesystem::path>> fenced_below(const std::filesystem::path& top,
                                                                 PathUse::Access access) const;
  // Has `t` resolved name by name below its top, keeping out of the application's own folders
  // (refused when the top lies in one of them).
  void fence(Target& t, const ServiceCall& c, const PathUse& use) const;
  App& app_;
  Resolver resolver_;
};

// The whole file open at `fd` (`path` names it in errors); a folder fails with EISDIR.
std::string read_all(beneath::Fd fd, const std::string& path);

// Drops a leading byte-order mark: decoded as UTF-8, it is not part of the text.
void drop_byte_order_mark(std::string& text);

// The whole regular file of `t` as text, as the file service's `read_text_file` answers it (a
// leading byte-order mark dropped). With `max_bytes`, a larger file is refused before it is
// read: "the file '<path>' holds more than <max_bytes> bytes".
std::string read_text(const Resolver& r, const Target& t, std::optional<std::uint64_t> max_bytes = std::nullopt);

// A text argument that the system will see as a name, so without a NUL (which would cut the
// name that the system sees short of the name that was checked).
std::string name_arg(const ServiceCall& c, const char* key);

}  // namespace kelvro::fw
