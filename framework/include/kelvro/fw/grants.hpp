#pragma once
// The compiled grant table of the main window: which service commands its page may call and
// with which command scopes. A command missing from the table is refused before any service
// runs; refusals never widen a grant.
#include "kelvro/fw/json.hpp"

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kelvro::fw {

struct GrantEntry {
  std::string window;        // window pattern ("main")
  std::optional<int> scope;  // command-scope number
};

class Grants {
 public:
  Grants() = default;
  // Reads the grant document (see config/grants.json).
  static Grants parse(const ojson& doc);

  // True when the page of `window` may call `service`|`command`.
  bool granted(const std::string& window, const std::string& service, const std::string& command) const;
  // The allow objects of every matching entry's command scope, combined.
  std::vector<ojson> command_scope(const std::string& window, const std::string& service,
                                   const std::string& command) const;
  // The global scope of a service (allow objects), empty when none.
  std::vector<ojson> global_scope(const std::string& service) const;
  // Number of granted commands (distinct service|command pairs).
  std::size_t command_count() const;
  std::size_t entry_count() const;

 private:
  std::map<std::string, std::map<std::string, std::vector<GrantEntry>>> entries_;
  std::map<int, std::vector<ojson>> scopes_;
  std::map<std::string, std::vector<ojson>> global_;
};

}  // namespace kelvro::fw
