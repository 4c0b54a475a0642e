/*
 * Checks the arguments of a nearest-file call and expands them into an ordered list of candidate
 * paths, leaving the scope check and the reading to the caller.
 */
#include "fs_nearest.hpp"

#include "path_ops.hpp"

#include "kelvro/fw/command_service.hpp"

namespace kelvro::fw {

namespace {

[[noreturn]] void bad(const std::string& why) {
  throw ServiceError("invalid args for command find_nearest_text_file: " + why);
}

// A name within a folder: no separator, no NUL, not "." or "..".
bool plain_name(const std::string& n) {
  // A separator or dot segment would let a candidate leave the folder it is joined to.
  return !n.empty() && n != "." && n != ".." && n.find('/') == std::string::npos && n.find('\0') == std::string::npos;
}

}  // namespace

NearestQuery nearest_query(const ServiceCall& c) {
  NearestQuery q;
  q.folder = str_arg(c, "path");
  if (q.folder.empty() || q.folder.front() != '/' || q.folder.find('\0') != std::string::npos)
    bad("`path` must be an absolute folder");
  auto names = c.args.find("names");
  if (names == c.args.end() || !names->is_array() || names->empty()) bad("`names` must be a list of file names");
  for (const auto& n : *names) {
    if (!n.is_string() || !plain_name(n.get<std::string>())) bad("`names` must be a list of file names");
    q.names.push_back(n.get<std::string>());
  }
  auto parents = c.args.find("parents");
  if (parents != c.args.end() && !parents->is_null()) {
    // A float is refused even when whole, such as 2.0, since neither integer test accepts it.
    if (!(parents->is_number_unsigned() || (parents->is_number_integer() && parents->get<std::int64_t>() >= 0)) ||
        parents->get<std::uint64_t>() > 64)
      bad("`parents` must be a whole number from 0 to 64");
    q.parents = parents->get<std::uint64_t>();
  }
  return q;
}

std::vector<std::string> nearest_candidates(const NearestQuery& q) {
  std::vector<std::string> out;
  std::string folder = q.folder;
  // The level is compared after its names are added, so `parents` 0 still yields the starting
  // folder, and 2 from /a/b/c yields /a/b/c, /a/b and /a.
  for (std::uint64_t level = 0;; ++level) {
    for (const auto& name : q.names) out.push_back(pathops::join({folder, name}));
    if (level == q.parents) break;
    // An empty or unchanged parent means the top is reached; going on could repeat its candidates.
    auto parent = pathops::dirname(folder);
    if (parent.empty() || parent == folder) break;
    folder = parent;
  }
  return out;
}

}  // namespace kelvro::fw
