// Build-time helper: packs files into a ZIP with explicit Unix modes.
//   kelvro-make-zip OUT.zip archive/path:MODE=source/file ...
#include "util/zip.hpp"

#include <fstream>
#include <iostream>
#include <iterator>
#include <set>
#include <string>
#include <vector>

// Turns each argument into a ZIP entry held in memory, adds the folders above it, and writes the
// archive once all sources have been read. Malformed arguments end with status 2, an unreadable
// source or a failed build or write with 1.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: kelvro-make-zip OUT.zip archive/path:MODE=source ...\n";
    return 2;
  }
  std::vector<kb::ZipEntry> entries;
  std::set<std::string> dirs;
  for (int i = 2; i < argc; ++i) {
    std::string entry = argv[i];
    auto eq = entry.find('=');
    // The last colon before the first '=' splits name from mode, so the archive name may contain
    // colons and the source path may contain both characters.
    auto colon = entry.rfind(':', eq);
    if (eq == std::string::npos || colon == std::string::npos) {
      std::cerr << "kelvro-make-zip: bad entry " << entry << "\n";
      return 2;
    }
    std::string name = entry.substr(0, colon);
    // Read as octal: "755" becomes 0755.
    unsigned mode = static_cast<unsigned>(std::stoul(entry.substr(colon + 1, eq - colon - 1), nullptr, 8));
    std::ifstream in(entry.substr(eq + 1), std::ios::binary);
    if (!in) {
      std::cerr << "kelvro-make-zip: cannot read " << entry.substr(eq + 1) << "\n";
      return 1;
    }
    // Parent folders first, so every path of the archive has its folder entry.
    for (auto slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
      std::string dir = name.substr(0, slash + 1);
      // The set lets a folder shared by several files in only once; "a/b/c" adds "a/" and then
      // "a/b/".
      if (dirs.insert(dir).second) entries.push_back({dir, "", 0755});
    }
    entries.push_back(
        {name, std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), mode});
  }
  try {
    std::string bytes = kb::buildZip(entries);
    std::ofstream out(argv[1], std::ios::binary | std::ios::trunc);
    out << bytes;
    if (!out) throw std::runtime_error(std::string("cannot write ") + argv[1]);
  } catch (const std::exception& e) {
    std::cerr << "kelvro-make-zip: " << e.what() << "\n";
    return 1;
  }
  return 0;
}
