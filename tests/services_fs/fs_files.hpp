// Files of the file-system tests, read and written straight, without the host.
#pragma once

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

namespace kelvro::test {

inline std::string slurp(const std::filesystem::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

inline void spit(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

// The host's answer to a path outside the main window's file scope.
inline std::string refusal(const std::string& path) {
  return "path not allowed by the scope of the main window: " + path;
}

}  // namespace kelvro::test
