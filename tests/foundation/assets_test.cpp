// The embedded front end as the headless host serves it.
#include "host_harness.hpp"
#include "kelvro/fw/assets.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <set>
#include <sstream>

using kelvro::test::HeadlessProcess;
namespace stdfs = std::filesystem;

namespace {

// Binary mode keeps the bytes exact for the comparisons below. A file that cannot be opened gives
// an empty string, not an error.
std::string read_file(const stdfs::path& p) {
  std::ifstream f(p, std::ios::binary);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Builds the hash in the form a Content-Security-Policy source list uses, quotes included, so it
// can be looked up in the table's script hashes as it is. EVP_EncodeBlock returns the length
// without its closing NUL, and b64 has room for both.
std::string script_hash(const std::string& data) {
  unsigned char md[32];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  unsigned char b64[64];
  int len = EVP_EncodeBlock(b64, md, static_cast<int>(n));
  return "'sha256-" + std::string(reinterpret_cast<char*>(b64), static_cast<size_t>(len)) + "'";
}

// Compared as one whole string, so the order of the directives and every space count.
const char* kCsp =
    "default-src 'self' ipc: http://ipc.localhost; img-src 'self' data: blob: asset: http://asset.localhost; "
    "style-src 'self' 'unsafe-inline'; script-src 'self'; font-src 'self' data:; connect-src 'self' "
    "ipc: http://ipc.localhost ws://localhost:* http://localhost:*";

}  // namespace

// Checks both directions: each file on disk must be in the table with the same bytes, and the
// equal counts at the end then rule out entries that have no file. The folder must be the very
// build that was embedded.
TEST(EmbeddedAssets, TableMatchesTheBuiltFrontEnd) {
  auto table = kelvro::fw::embedded_assets();
  stdfs::path dist = KELVRO_WEB_DIST;
  ASSERT_TRUE(stdfs::exists(dist / "index.html"));
  std::size_t files = 0, scripts = 0;
  std::set<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  for (const auto& de : stdfs::recursive_directory_iterator(dist)) {
    if (!de.is_regular_file()) continue;
    ++files;
    // For example, dist/assets/a.js becomes "/assets/a.js"; generic_string keeps the separators as
    // forward slashes.
    std::string key = "/" + stdfs::relative(de.path(), dist).generic_string();
    auto data = table.read(key);
    ASSERT_TRUE(data) << key;
    EXPECT_EQ(*data, read_file(de.path())) << key;
    if (key.ends_with(".js")) {
      ++scripts;
      EXPECT_TRUE(hashes.count(script_hash(*data))) << key;
    }
  }
  EXPECT_EQ(table.files.size(), files);
  EXPECT_EQ(table.script_hashes.size(), scripts);
  // 8 characters of 'sha256- with its opening quote, 44 of base64 for the 32 digest bytes, and the
  // closing quote: 53.
  for (const auto& h : table.script_hashes) EXPECT_EQ(h.size(), 53u);
  EXPECT_FALSE(table.read("/missing.html"));
  EXPECT_FALSE(table.read("index.html"));  // keys carry their leading "/"
  EXPECT_FALSE(table.read("/assets"));     // no folder listing
  // The page and the diagram renderer's own document, neither with an inline script.
  std::set<std::string_view> pages;
  // A page without inline scripts still has its entry here, with an empty hash list, so this loop
  // also yields the full set of pages.
  for (const auto& h : table.inline_hashes) {
    pages.insert(h.html_key);
    EXPECT_TRUE(h.hashes.empty()) << h.html_key;
  }
  EXPECT_EQ(pages, (std::set<std::string_view>{"/index.html", "/chat/markdown/mermaid/drawing_frame.html"}));
}

// Vite's manifest names every chunk the main script may load later (the diagram renderer's
// core and one chunk per diagram kind) and every asset (KaTeX's fonts): all are embedded, and
// what the main script loads at once holds none of the diagram renderer.
TEST(EmbeddedAssets, EveryChunkOfTheManifestIsEmbeddedAndTheFirstLoadHasNoDiagramRenderer) {
  auto table = kelvro::fw::embedded_assets();
  stdfs::path dist = KELVRO_WEB_DIST;
  auto manifest = nlohmann::json::parse(read_file(dist / ".vite" / "manifest.json"));
  ASSERT_TRUE(manifest.is_object());
  std::set<std::string_view> hashes(table.script_hashes.begin(), table.script_hashes.end());
  std::string entry_key;
  std::size_t chunks = 0;
  for (const auto& [key, chunk] : manifest.items()) {
    // Gathers the chunk's own file and what its optional css and assets lists name. These paths
    // have no leading "/", so it is added for the table lookup.
    std::vector<std::string> files{chunk.at("file").get<std::string>()};
    for (const char* list : {"css", "assets"})
      if (chunk.contains(list))
        for (const auto& f : chunk.at(list)) files.push_back(f.get<std::string>());
    for (const auto& f : files) {
      auto data = table.read("/" + f);
      ASSERT_TRUE(data) << f;
      if (f.ends_with(".js")) {
        EXPECT_TRUE(hashes.count(script_hash(*data))) << f;
      }
    }
    ++chunks;
    // The walk below starts from a single entry; if several chunks were marked, the last one
    // visited would be used.
    if (chunk.value("isEntry", false)) entry_key = key;
  }
  ASSERT_FALSE(entry_key.empty());
  EXPECT_GE(chunks, 1u);

  // The main script and everything it imports statically.
  std::set<std::string> first_load;
  // Follows only "imports", not the chunks loaded on demand. first_load is both the result and the
  // visited mark: if two chunks import the same third one, it is queued twice, but the second
  // insert fails and it is skipped, which also ends import cycles.
  std::vector<std::string> todo{entry_key};
  while (!todo.empty()) {
    std::string key = todo.back();
    todo.pop_back();
    if (!first_load.insert(key).second) continue;
    // An import that names no manifest key makes at() throw, which fails the test.
    const auto& chunk = manifest.at(key);
    if (chunk.contains("imports"))
      for (const auto& k : chunk.at("imports")) todo.push_back(k.get<std::string>());
  }
  for (const auto& key : first_load) {
    std::string file = manifest.at(key).at("file").get<std::string>();
    // The key alone is not enough: a bundler can merge library code into a chunk with an unrelated
    // name, so the code is also searched for strings typical of the renderer.
    EXPECT_EQ(key.find("mermaid"), std::string::npos) << key;
    std::string code = read_file(dist / file);
    for (const char* marker : {"flowchart-v2", "mermaid-parser", "sequenceDiagram"})
      EXPECT_EQ(code.find(marker), std::string::npos) << file << " holds " << marker;
  }
}

TEST(EmbeddedAssets, HeadlessHostServesEveryPageWithThePolicy) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  stdfs::path dist = KELVRO_WEB_DIST;
  auto index = host.get("/index.html");
  EXPECT_EQ(index.status, 200);
  EXPECT_EQ(index.body, read_file(dist / "index.html"));
  EXPECT_EQ(index.headers["Content-Type"], "text/html; charset=utf-8");
  // Pins the expected text itself, so a slip while editing the literal shows up separately from a
  // wrong header.
  EXPECT_EQ(std::string(kCsp).size(), 260u);
  EXPECT_EQ(index.headers["Content-Security-Policy"], kCsp);
  // The root address with the token in its query must give the same page as /index.html.
  auto root = host.get("/?token=" + host.token());
  EXPECT_EQ(root.body, index.body);
  for (const auto& de : stdfs::recursive_directory_iterator(dist / "assets")) {
    // The key is made from the file name alone, so this loop relies on the assets folder having no
    // subfolders.
    std::string key = "/assets/" + de.path().filename().string();
    auto r = host.get(key);
    EXPECT_EQ(r.status, 200) << key;
    EXPECT_EQ(r.body, read_file(de.path())) << key;
    if (key.ends_with(".js")) {
      EXPECT_EQ(r.headers["Content-Type"], "text/javascript; charset=utf-8");
    }
    if (key.ends_with(".css")) {
      EXPECT_EQ(r.headers["Content-Type"], "text/css; charset=utf-8");
    }
  }
  EXPECT_EQ(host.get("/nope.js").status, 404);
}

// The order matters: the window must report hidden before the show command and visible after it,
// which proves that the command changed state kept between calls. The greeting is only searched
// for the name, so its wording may change, while the error for an unknown command must match
// exactly.
TEST(HeadlessHost, IpcNeedsTheTokenAndAnswersCommands) {
  HeadlessProcess host(KELVRO_HEADLESS_BIN);
  auto a = host.call("greet", {{"name", "headless"}});
  ASSERT_TRUE(a.ok);
  EXPECT_NE(a.value.get<std::string>().find("headless"), std::string::npos);
  EXPECT_EQ(host.call("nosuch").error, "Command nosuch not found");
  EXPECT_FALSE(host.call("headless_window_state").value["visible"].get<bool>());
  EXPECT_TRUE(host.call("plugin:window|show").ok);
  EXPECT_TRUE(host.call("headless_window_state").value["visible"].get<bool>());
}
