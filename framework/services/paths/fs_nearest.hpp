#pragma once
// `find_nearest_text_file` of the file service: the nearest of some file names in a folder or
// the folders above it, read as text in one call (the project instructions of a working
// folder, for instance), where the page would otherwise ask for each candidate in turn.
//
//   find_nearest_text_file {path, names, parents} -> {path, contents} | null
//
// The candidates are each name in `path`, then in each folder above it, nearest first, at most
// `parents` folders up and never above the root. The first candidate that lies inside the
// file-system scope, exists and can be read is answered; one that cannot be checked or read
// counts as absent.
#include "kelvro/fw/service.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace kelvro::fw {

struct NearestQuery {
  std::string folder;
  std::vector<std::string> names;
  std::uint64_t parents = 0;
};

// The arguments of one call; throws ServiceError for a malformed one.
NearestQuery nearest_query(const ServiceCall& c);

// The candidate paths in the order they are tried (the path service's `join` and `dirname`).
std::vector<std::string> nearest_candidates(const NearestQuery& q);

}  // namespace kelvro::fw
