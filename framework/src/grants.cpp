/*
 * Answers which window may run which service command, and with what scope. Grants::parse expands
 * the document into one entry for each window and command of a group, so the queries are plain
 * lookups with exact names. Scopes are stored once by number, and entries refer to them by that
 * number.
 */
#include "kelvro/fw/grants.hpp"

#include <set>
#include <stdexcept>

namespace kelvro::fw {

// A missing required section throws, as does a scope key that does not start with a number.
Grants Grants::parse(const ojson& doc) {
  Grants g;
  for (const auto& [num, allow] : doc.at("scopes").items()) {
    std::vector<ojson> list(allow.begin(), allow.end());
    g.scopes_[std::stoi(num)] = std::move(list);
  }
  for (const auto& [service, allow] : doc.at("global").items()) {
    g.global_[service] = std::vector<ojson>(allow.begin(), allow.end());
  }
  const auto& windows = doc.at("windows");
  for (const auto& group : doc.at("permissions")) {
    std::string service = group.at("service").get<std::string>();
    std::optional<int> scope;
    if (group.contains("scope")) scope = group["scope"].get<int>();
    for (const auto& cmd : group.at("commands")) {
      // A group covers all listed windows: 3 commands and 2 windows make 6 entries. A command
      // repeated in another group adds entries, perhaps with another scope.
      for (const auto& w : windows) {
        g.entries_[service][cmd.get<std::string>()].push_back(GrantEntry{w.get<std::string>(), scope});
      }
    }
  }
  return g;
}

bool Grants::granted(const std::string& window, const std::string& service, const std::string& command) const {
  auto s = entries_.find(service);
  if (s == entries_.end()) return false;
  auto c = s->second.find(command);
  if (c == s->second.end()) return false;
  for (const auto& e : c->second)
    if (e.window == window) return true;
  return false;
}

// Joins the scopes of all matching entries, without removing duplicates. An empty result can mean
// no grant, no scope or an unknown scope number, so use granted to test for permission.
std::vector<ojson> Grants::command_scope(const std::string& window, const std::string& service,
                                         const std::string& command) const {
  std::vector<ojson> out;
  auto s = entries_.find(service);
  if (s == entries_.end()) return out;
  auto c = s->second.find(command);
  if (c == s->second.end()) return out;
  for (const auto& e : c->second) {
    if (e.window != window || !e.scope) continue;
    auto sc = scopes_.find(*e.scope);
    if (sc != scopes_.end()) out.insert(out.end(), sc->second.begin(), sc->second.end());
  }
  return out;
}

std::vector<ojson> Grants::global_scope(const std::string& service) const {
  auto it = global_.find(service);
  return it == global_.end() ? std::vector<ojson>{} : it->second;
}

std::size_t Grants::command_count() const {
  std::size_t n = 0;
  for (const auto& [s, cmds] : entries_) n += cmds.size();
  return n;
}

// Also counts windows and repeats: one group of 3 commands for 2 windows gives 6 here and 3 in
// command_count.
std::size_t Grants::entry_count() const {
  std::size_t n = 0;
  for (const auto& [s, cmds] : entries_)
    for (const auto& [c, list] : cmds) n += list.size();
  return n;
}

}  // namespace kelvro::fw
