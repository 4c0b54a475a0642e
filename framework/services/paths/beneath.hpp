#pragma once
// File operations that stay beneath an allowed folder even while other processes change the
// folders on the way. The folder is opened once without following any link, and every path
// below it is resolved and used relative to that descriptor in one step (openat2 with
// RESOLVE_BENEATH, or one O_NOFOLLOW open per component where the kernel lacks it), so a
// folder swapped for a symbolic link between a check and the operation leads nowhere else.
#include "kelvro/fw/unique_fd.hpp"

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace kelvro::fw::beneath {

using Fd = UniqueFd;

// A failed step: the system's error number. `escape` marks a path that would have left the
// folder (through a link or a swapped folder), as opposed to an ordinary failure.
struct Error {
  int err;
  bool escape;
};

// How paths are walked.
struct Walk {
  // Follow no link at all, not even one that stays inside.
  bool no_links = false;
};

// Opens the folder `dir` (absolute, with no link in it) as the top of later walks; no link on
// the way is followed. Throws Error.
Fd open_top(const std::filesystem::path& dir);

// Opens `rel` (relative, without "." or ".." segments; empty for `top` itself) below the open
// folder `top` with the open(2) `flags` and `mode`; a link on the way (and a final one, unless
// O_NOFOLLOW is among the flags) is followed only while it stays below `top`, whether the
// kernel resolves (openat2) or the walk goes one name at a time. A ".." in `rel` is an
// escape. Throws Error.
Fd open_below(int top, const std::filesystem::path& rel, int flags, mode_t mode, const Walk& walk);

// Creates the folders of `rel` below `top` that are missing, one at a time, each entered
// without following a link; answers the last one opened. Throws Error (EEXIST when something
// other than a folder stands in the way).
Fd make_dirs(int top, const std::filesystem::path& rel, const Walk& walk);

// Removes the entry `name` of the open folder `dir`, with everything below it when it is a
// folder. A link is removed itself and never followed; every folder is entered through a
// descriptor opened without following links. Answers 0 or the error number of the first
// failure.
int remove_tree(int dir, const std::string& name);

// How `resolve_inside` treats what it meets on the way.
struct Inside {
  // Follow no link below the folder; a final link (when the final name is followed) is then
  // the entry itself.
  bool no_links = false;
  // The entry is about to be changed: a folder named ".git" (in any letter case) on the real
  // way to it, or the entry of that name itself, is refused as an escape.
  bool writes = false;
  // Folders below the top (relative to it) that nothing may reach: a real way that reaches one
  // of them (or something below it) is refused as an escape.
  std::vector<std::filesystem::path> fenced = {};
};

// Where a path below the open folder `top` really is: the folder holding the entry (an
// O_PATH descriptor) and the entry's name there ("." when the path ends at a folder that is
// reached as such, e.g. `top` itself). The entry need not exist.
struct Found {
  Fd dir;
  std::string name;
};

// What `resolve_inside` answers for the last name of the path.
enum class Last {
  // A final link is followed: the entry it leads to.
  follow_link,
  // The last name itself, a final link included.
  entry_itself,
  // Missing folders are created on the way, the last name included: that folder.
  make_folders,
};

// Resolves `rel` (relative) below `top` one name at a time, each step taken from the folder
// reached before it without following a link; a link met on the way is read and its target
// walked in its place, so a link leads on only while it stays below `top` (an absolute link,
// or one that climbs above `top`, is an escape). `last` says what becomes of the last name.
// Whoever uses the answer opens the name with O_NOFOLLOW, so a link put in its place
// afterwards leads nowhere. Throws Error.
Found resolve_inside(int top, const std::filesystem::path& rel, Last last, const Inside& how);

// True when the entry `name` of the folder `dir` is a symbolic link.
bool is_link(int dir, const std::string& name);

// True when the kernel resolves with openat2.
bool have_openat2();

}  // namespace kelvro::fw::beneath
