// ZIP entry names. Each input line is one entry name; the first byte picks the kind of each
// entry (file, folder, symbolic link whose target is the next line) and whether a wrapping
// folder is stripped. Two levels:
//   - checked_entry_path: an accepted name yields only plain segments (no "", ".", "..", no
//     separator inside);
//   - extract_zip on an archive made of those entries, in a scratch folder: whatever it
//     answers, nothing appears outside the target folder, and after a success no link in it
//     leads out.
#include "archive.hpp"

#include <zip.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace fs = std::filesystem;

namespace {

std::vector<std::string> lines_of(std::string_view s) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= s.size() && out.size() < 16) {
    auto nl = s.find('\n', start);
    if (nl == std::string_view::npos) nl = s.size();
    out.emplace_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

void check_segments(const std::string& name) {
  auto segs = kelvro::checked_entry_path(name);
  if (!segs) return;
  for (const auto& seg : *segs) {
    if (seg.empty() || seg == "." || seg == ".." || seg.find('/') != std::string::npos ||
        seg.find('\\') != std::string::npos)
      std::abort();
  }
}

const fs::path& scratch() {
  static fs::path dir = [] {
    char tmpl[] = "/tmp/kelvro-zip-fuzz-XXXXXX";
    if (!::mkdtemp(tmpl)) std::abort();
    return fs::path(tmpl);
  }();
  return dir;
}

bool within(const fs::path& p, const fs::path& root) {
  auto rel = p.lexically_relative(root);
  return !rel.empty() && *rel.begin() != "..";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0 || size > 4096) return 0;
  const unsigned kinds = data[0];
  auto names = lines_of(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  for (const auto& n : names) check_segments(n);

  const fs::path root = scratch() / "run";
  const fs::path target = root / "target";
  std::error_code ec;
  fs::remove_all(root, ec);
  fs::create_directories(root / "outside", ec);
  const fs::path archive = scratch() / "in.zip";

  int zerr = 0;
  zip_t* za = zip_open(archive.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &zerr);
  if (!za) std::abort();
  for (std::size_t i = 0; i < names.size(); ++i) {
    const std::string& name = names[i];
    if (name.find('\0') != std::string::npos) continue;  // a C string cannot carry it into the archive
    unsigned kind = (kinds >> (2 * (i % 4))) & 3;
    zip_int64_t idx;
    if (kind == 1) {
      idx = zip_dir_add(za, name.c_str(), ZIP_FL_ENC_RAW);
    } else {
      const std::string& content = kind == 2 && i + 1 < names.size() ? names[i + 1] : name;
      zip_source_t* src = zip_source_buffer(za, content.data(), content.size(), 0);
      idx = src ? zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_RAW | ZIP_FL_OVERWRITE) : -1;
      if (idx < 0 && src) zip_source_free(src);
      if (idx >= 0 && kind == 2)
        zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX,
                                         static_cast<zip_uint32_t>(S_IFLNK | 0777) << 16);
    }
    (void)idx;
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    return 0;
  }

  kelvro::ZipExtractOptions opt;
  opt.strip_wrapper = (kinds & 0x80) != 0;
  auto error = kelvro::extract_zip(archive, target, opt);

  // Nothing beside the target, nothing in the folder beside it.
  for (const auto& e : fs::directory_iterator(root)) {
    auto n = e.path().filename();
    if (n != "target" && n != "outside") std::abort();
  }
  if (!fs::is_empty(root / "outside")) std::abort();
  if (!error && fs::exists(target)) {
    const fs::path real_target = fs::canonical(target);
    for (auto it = fs::recursive_directory_iterator(target, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
      if (!it->is_symlink()) continue;
      fs::path resolved = fs::weakly_canonical(it->path(), ec);
      if (!ec && !within(resolved, real_target) && resolved != real_target) std::abort();
    }
  }
  return 0;
}
