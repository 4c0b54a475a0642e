// ZIP archives in memory through libzip: building plugin and runtime archives,
// and reading the manifest of an uploaded plugin.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace kb {

struct ZipEntry {
  std::string name;      // path inside the archive; a trailing "/" makes a folder
  std::string content;   // file bytes
  unsigned mode = 0644;  // Unix permission bits, kept in the external attributes
};

// Builds an archive; the entries get a fixed time stamp so the bytes depend on the content only.
std::string buildZip(const std::vector<ZipEntry>& entries);

struct ZipFile {
  std::string name;
  unsigned mode = 0;  // Unix permission bits, 0 when the archive carries none
  bool isDir = false;
  std::string content;
};
// Reads every entry; nothing when the bytes are no ZIP archive.
std::optional<std::vector<ZipFile>> readZip(const std::string& bytes);

}  // namespace kb
