/*
 * Converts between lists of named entries and ZIP bytes held in memory, using libzip in both
 * directions. buildZip adds the entries to a growable buffer, closes the archive so that libzip
 * writes it, then reads the buffer back. readZip opens the given bytes read-only and copies the
 * entries out. Building reports failure by throwing, reading by returning nullopt.
 */
#include "util/zip.hpp"

#include <zip.h>

#include <sys/stat.h>
#include <memory>
#include <stdexcept>

namespace kb {

namespace {
constexpr time_t kFixedTime = 1735689600;  // 2025-01-01T00:00:00Z
}

std::string buildZip(const std::vector<ZipEntry>& entries) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!src) throw std::runtime_error("zip: cannot create buffer");
  zip_t* za = zip_open_from_source(src, ZIP_TRUNCATE, &error);
  if (!za) {
    zip_source_free(src);
    throw std::runtime_error("zip: cannot open buffer");
  }
  // zip_close drops the archive's reference to src; this extra one keeps the buffer alive so the
  // finished bytes can be read afterwards.
  zip_source_keep(src);
  for (const auto& e : entries) {
    zip_int64_t idx;
    bool dir = !e.name.empty() && e.name.back() == '/';
    if (dir) {
      idx = zip_dir_add(za, e.name.c_str(), ZIP_FL_ENC_UTF_8);
    } else {
      // The last argument 0 leaves the bytes owned by the entry, so entries must stay unchanged
      // until zip_close has read them.
      zip_source_t* fs = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
      if (!fs) throw std::runtime_error("zip: cannot add " + e.name);
      // A repeated file name replaces the earlier entry instead of failing. After success the
      // archive owns fs, so it is freed here only on failure.
      idx = zip_file_add(za, e.name.c_str(), fs, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
      if (idx < 0) zip_source_free(fs);
    }
    if (idx < 0) throw std::runtime_error("zip: cannot add " + e.name);
    // The Unix mode sits in the upper 16 bits: a file with 0644 gives 0100644, or 0x81A4, stored
    // as 0x81A40000.
    zip_uint32_t attrs = (static_cast<zip_uint32_t>((dir ? S_IFDIR : S_IFREG) | (e.mode & 07777))) << 16;
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, attrs);
    zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), kFixedTime, 0);
  }
  if (zip_close(za) != 0) {
    zip_discard(za);
    zip_source_free(src);
    throw std::runtime_error("zip: cannot finish archive");
  }
  std::string out;
  if (zip_source_open(src) == 0) {
    zip_source_seek(src, 0, SEEK_END);
    zip_int64_t size = zip_source_tell(src);
    zip_source_seek(src, 0, SEEK_SET);
    out.resize(static_cast<std::size_t>(size < 0 ? 0 : size));
    zip_int64_t got = out.empty() ? 0 : zip_source_read(src, out.data(), out.size());
    if (got < 0)
      out.clear();
    else
      out.resize(static_cast<std::size_t>(got));
    zip_source_close(src);
  }
  zip_source_free(src);
  // libzip writes no archive without entries, so an empty list ends here too.
  if (out.empty()) throw std::runtime_error("zip: empty archive");
  return out;
}

std::optional<std::vector<ZipFile>> readZip(const std::string& bytes) {
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
  if (!src) return std::nullopt;
  zip_t* za = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &error);
  if (!za) {
    zip_source_free(src);
    return std::nullopt;
  }
  std::vector<ZipFile> out;
  zip_int64_t n = zip_get_num_entries(za, 0);
  bool ok = true;
  for (zip_int64_t i = 0; i < n && ok; ++i) {
    zip_stat_t st;
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) {
      ok = false;
      break;
    }
    ZipFile f;
    f.name = st.name ? st.name : "";
    f.isDir = !f.name.empty() && f.name.back() == '/';
    zip_uint8_t opsys = 0;
    zip_uint32_t attrs = 0;
    if (zip_file_get_external_attributes(za, static_cast<zip_uint64_t>(i), 0, &opsys, &attrs) == 0 &&
        opsys == ZIP_OPSYS_UNIX) {
      // Reverses the shift in buildZip and drops the file type bits: 0x81A40000 gives 0644.
      f.mode = (attrs >> 16) & 07777;
    }
    if (!f.isDir) {
      zip_file_t* zf = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
      if (!zf) {
        ok = false;
        break;
      }
      f.content.resize(static_cast<std::size_t>(st.size));
      zip_int64_t got = st.size ? zip_fread(zf, f.content.data(), st.size) : 0;
      zip_fclose(zf);
      // A short read fails the whole call, so callers don't get a partial list.
      if (got < 0 || static_cast<zip_uint64_t>(got) != st.size) {
        ok = false;
        break;
      }
    }
    out.push_back(std::move(f));
  }
  zip_close(za);  // read-only: nothing is written
  if (!ok) return std::nullopt;
  return out;
}

}  // namespace kb
