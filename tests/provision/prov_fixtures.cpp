#include "prov_fixtures.hpp"

#include "process.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <zip.h>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <stdexcept>

#include <sys/stat.h>

namespace kelvro::test {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

namespace {

// Git in the tests reads no system or user configuration of the machine it runs on.
class GitIsolation : public ::testing::Environment {
 public:
  void SetUp() override {
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
    ::setenv("GIT_CONFIG_GLOBAL", "/dev/null", 1);
  }
};
[[maybe_unused]] ::testing::Environment* const git_isolation = ::testing::AddGlobalTestEnvironment(new GitIsolation);

void write_all(tcp::socket& s, const std::string& data) {
  boost::system::error_code ec;
  asio::write(s, asio::buffer(data), ec);
}

}  // namespace

struct HttpServer::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  Handler handler;
  HeadHook after_head;
  std::thread thread;
  std::atomic<bool> stop{false};
  mutable std::mutex mu;
  std::vector<std::string> targets;

  void serve(HttpServer* owner) {
    while (!stop) {
      tcp::socket sock(io);
      boost::system::error_code ec;
      acceptor.accept(sock, ec);
      if (ec || stop) break;
      try {
        beast::flat_buffer buf;
        http::request<http::string_body> req;
        http::read(sock, buf, req, ec);
        if (ec) continue;
        std::string target(req.target());
        {
          std::lock_guard lk(mu);
          targets.push_back(target);
        }
        ++owner->requests_;
        HttpReply r = handler(target);
        std::string body = r.body;
        std::uint64_t length = body.size();
        if (r.file) length = stdfs::file_size(*r.file);
        std::ostringstream head;
        head << "HTTP/1.1 " << r.status << " " << r.reason << "\r\n";
        for (auto& [k, v] : r.headers) head << k << ": " << v << "\r\n";
        if (r.framing == HttpReply::Length || r.framing == HttpReply::Cut)
          head << "Content-Length: " << length << "\r\n";
        if (r.framing == HttpReply::Overlong) head << "Content-Length: " << length / 2 << "\r\n";
        if (r.framing == HttpReply::Chunked) head << "Transfer-Encoding: chunked\r\n";
        head << "Connection: close\r\n\r\n";
        write_all(sock, head.str());
        if (after_head) after_head(target);
        auto send_piece = [&](const char* p, std::size_t n) {
          if (r.framing == HttpReply::Chunked) {
            std::ostringstream c;
            c << std::hex << n << "\r\n";
            write_all(sock, c.str());
            write_all(sock, std::string(p, n));
            write_all(sock, "\r\n");
          } else {
            write_all(sock, std::string(p, n));
          }
        };
        std::uint64_t limit = r.framing == HttpReply::Cut ? length / 2 : length;
        if (r.file) {
          std::ifstream in(*r.file, std::ios::binary);
          std::vector<char> chunk(256 * 1024);
          std::uint64_t sent = 0;
          while (sent < limit && in) {
            auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(chunk.size(), limit - sent));
            in.read(chunk.data(), want);
            auto got = in.gcount();
            if (got <= 0) break;
            send_piece(chunk.data(), static_cast<std::size_t>(got));
            sent += static_cast<std::uint64_t>(got);
          }
        } else {
          // Bodies go out in a few pieces so that a download sees more than one.
          std::size_t piece = std::max<std::size_t>(1, body.size() / 4);
          for (std::size_t off = 0; off < limit; off += piece)
            send_piece(body.data() + off, static_cast<std::size_t>(std::min<std::uint64_t>(piece, limit - off)));
        }
        if (r.framing == HttpReply::Chunked) write_all(sock, "0\r\n\r\n");
        sock.shutdown(tcp::socket::shutdown_both, ec);
      } catch (const std::exception&) {
      }
    }
  }
};

HttpServer::HttpServer(Handler handler, HeadHook after_head) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  impl_->after_head = std::move(after_head);
  tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(tcp::acceptor::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  port_ = impl_->acceptor.local_endpoint().port();
  impl_->thread = std::thread([this] { impl_->serve(this); });
}

HttpServer::~HttpServer() {
  impl_->stop = true;
  // Wake the blocking accept with one last connection.
  try {
    asio::io_context io;
    tcp::socket s(io);
    s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
  } catch (...) {
  }
  impl_->thread.join();
}

std::string HttpServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port_) + path;
}

std::vector<std::string> HttpServer::targets() const {
  std::lock_guard lk(impl_->mu);
  return impl_->targets;
}

ZipBuilder& ZipBuilder::file(const std::string& name, const std::string& data, Method m, std::optional<unsigned> mode) {
  Entry e;
  e.name = name;
  e.data = data;
  e.method = m;
  e.mode = mode;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::dir(const std::string& name, std::optional<unsigned> mode) {
  Entry e;
  e.name = name;
  e.is_dir = true;
  e.mode = mode;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::symlink(const std::string& name, const std::string& target) {
  Entry e;
  e.name = name;
  e.data = target;
  e.is_link = true;
  e.method = Store;
  entries_.push_back(std::move(e));
  return *this;
}

ZipBuilder& ZipBuilder::cp437_file(const std::string& raw_name, const std::string& data) {
  Entry e;
  e.name = raw_name;
  e.data = data;
  e.cp437 = true;
  entries_.push_back(std::move(e));
  return *this;
}

void ZipBuilder::write(const stdfs::path& path) const {
  int err = 0;
  stdfs::remove(path);
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip_open failed");
  for (const auto& e : entries_) {
    zip_int64_t idx;
    zip_flags_t enc = e.cp437 ? ZIP_FL_ENC_CP437 : ZIP_FL_ENC_UTF_8;
    if (e.is_dir) {
      // Added as a file with no data so that the name is kept exactly (zip_dir_add appends "/").
      zip_source_t* src = zip_source_buffer(za, nullptr, 0, 0);
      idx = zip_file_add(za, e.name.c_str(), src, enc);
    } else {
      char* copy = static_cast<char*>(std::malloc(e.data.size() + 1));
      std::memcpy(copy, e.data.data(), e.data.size());
      zip_source_t* src = zip_source_buffer(za, copy, e.data.size(), 1);
      idx = zip_file_add(za, e.name.c_str(), src, enc);
    }
    if (idx < 0) throw std::runtime_error(std::string("zip_file_add: ") + zip_strerror(za));
    auto ui = static_cast<zip_uint64_t>(idx);
    zip_int32_t method = e.method == Store ? ZIP_CM_STORE : e.method == Deflate ? ZIP_CM_DEFLATE : ZIP_CM_BZIP2;
    if (e.is_dir) method = ZIP_CM_STORE;
    if (zip_set_file_compression(za, ui, method, 0) != 0) throw std::runtime_error("zip_set_file_compression");
    std::optional<unsigned> mode = e.mode;
    if (e.is_link)
      mode = S_IFLNK | 0777;
    else if (mode && e.is_dir)
      mode = S_IFDIR | *mode;
    else if (mode)
      mode = S_IFREG | *mode;
    if (mode &&
        zip_file_set_external_attributes(za, ui, 0, ZIP_OPSYS_UNIX, static_cast<zip_uint32_t>(*mode) << 16) != 0)
      throw std::runtime_error("zip_file_set_external_attributes");
  }
  if (zip_close(za) != 0) throw std::runtime_error(std::string("zip_close: ") + zip_strerror(za));
}

EnvGuard::EnvGuard(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
  if (const char* v = std::getenv(name_.c_str())) old_ = v;
  if (value)
    ::setenv(name_.c_str(), value->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

EnvGuard::~EnvGuard() {
  if (old_)
    ::setenv(name_.c_str(), old_->c_str(), 1);
  else
    ::unsetenv(name_.c_str());
}

void write_file(const stdfs::path& p, const std::string& data) {
  if (p.has_parent_path()) stdfs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
  if (!out) throw std::runtime_error("cannot write " + p.string());
}

std::string read_file(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + p.string());
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_script(const stdfs::path& p, const std::string& body) {
  write_file(p, "#!/bin/sh\n" + body);
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read | stdfs::perms::group_exec |
                            stdfs::perms::others_read | stdfs::perms::others_exec);
}

std::string sha256_hex(const std::string& data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned len = 0;
  EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    out += hex[md[i] >> 4];
    out += hex[md[i] & 0xF];
  }
  return out;
}

std::string random_bytes(std::size_t n, unsigned seed) {
  std::mt19937 rng(seed);
  std::string s(n, '\0');
  for (auto& c : s) c = static_cast<char>(rng() & 0xFF);
  return s;
}

std::string with_declared_size(std::string zip, const std::string& name, std::uint32_t size) {
  auto u16 = [&](std::size_t at) {
    return static_cast<std::size_t>(static_cast<unsigned char>(zip.at(at))) |
           static_cast<std::size_t>(static_cast<unsigned char>(zip.at(at + 1))) << 8;
  };
  auto u32 = [&](std::size_t at) { return u16(at) | u16(at + 2) << 16; };
  auto put32 = [&](std::size_t at, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) zip.at(at + static_cast<std::size_t>(i)) = static_cast<char>((v >> (8 * i)) & 0xFF);
  };
  const std::string central("PK\x01\x02", 4);
  for (auto at = zip.find(central); at != std::string::npos; at = zip.find(central, at + 4)) {
    if (zip.compare(at + 46, u16(at + 28), name) != 0 || u16(at + 28) != name.size()) continue;
    put32(at + 24, size);
    put32(u32(at + 42) + 22, size);  // the local header the central one points at
    return zip;
  }
  throw std::runtime_error("no entry " + name + " in the archive");
}

CmdResult run_cmd(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd) {
  SpawnOptions opt;
  opt.program = argv.at(0);
  opt.args.assign(argv.begin() + 1, argv.end());
  opt.cwd = cwd;
  opt.in = Stdio::Null;
  auto r = run_collect_blocking(std::move(opt), std::chrono::seconds(120));
  return CmdResult{r.status.code_or_signal(), r.out, r.err};
}

std::string run_ok(const std::vector<std::string>& argv, const std::optional<stdfs::path>& cwd) {
  auto r = run_cmd(argv, cwd);
  if (r.code != 0) {
    std::string cmd;
    for (auto& a : argv) cmd += a + " ";
    throw std::runtime_error("command failed (" + std::to_string(r.code) + "): " + cmd + "\n" + r.err);
  }
  return r.out;
}

std::vector<std::string> tree(const stdfs::path& root) {
  std::vector<std::string> out;
  if (!stdfs::exists(root)) return out;
  for (auto it = stdfs::recursive_directory_iterator(root); it != stdfs::recursive_directory_iterator(); ++it) {
    auto rel = it->path().lexically_relative(root).generic_string();
    if (it->is_symlink())
      out.push_back(rel + "@");
    else if (it->is_directory())
      out.push_back(rel + "/");
    else
      out.push_back(rel);
  }
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> phases(const std::vector<ojson>& messages) {
  std::vector<std::string> out;
  for (const auto& m : messages) {
    if (m.contains("phase"))
      out.push_back(m["phase"].get<std::string>());
    else if (m.contains("type"))
      out.push_back(m["type"].get<std::string>());
    else
      out.push_back("?");
  }
  return out;
}

}  // namespace kelvro::test
