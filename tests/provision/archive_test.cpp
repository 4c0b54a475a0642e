// Digest and the two ZIP extractors, called directly.
#include "host_harness.hpp"
#include "plugin_install/plugin_install.hpp"
#include "prov_fixtures.hpp"
#include "runtime_downloader/archive.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>

namespace kelvro::test {
namespace {

TEST(ArchiveDigest, KnownVectorsAndComparison) {
  TempDir tmp;
  write_file(tmp / "empty", "");
  write_file(tmp / "abc", "abc");
  EXPECT_EQ(file_sha256_hex(tmp / "empty"), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  const std::string abc = "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
  EXPECT_EQ(file_sha256_hex(tmp / "abc"), abc);
  // A file larger than one read buffer.
  auto big = random_bytes(100000, 7);
  write_file(tmp / "big", big);
  // The expected value comes from hashing the same bytes in memory, so a chunk lost or repeated
  // while the file is read would show.
  EXPECT_EQ(file_sha256_hex(tmp / "big"), sha256_hex(big));

  std::string upper = abc;
  for (auto& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_TRUE(digest_matches(abc, abc));
  EXPECT_TRUE(digest_matches(abc, upper));
  // Letter case may differ, but padding may not: the newline makes 65 characters, so a caller has
  // to trim a digest before comparing it.
  EXPECT_FALSE(digest_matches(abc, abc + "\n"));
  EXPECT_FALSE(digest_matches(abc, abc + " "));
  // Replacing the first character with a space keeps the length at 64, so a comparison that only
  // looked at lengths or skipped blanks would be caught here.
  EXPECT_FALSE(digest_matches(abc, " " + abc.substr(1)));
  EXPECT_FALSE(digest_matches(abc, abc.substr(0, 63)));

  try {
    file_sha256_hex(tmp / "missing");
    FAIL() << "no error for a missing file";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code().value(), ENOENT);
  }
}

TEST(ZipExtract, WrapperFolderDetection) {
  using V = std::vector<std::string>;
  // A wrapper is a first segment, ended by a forward slash, that all the names share; the folder's
  // own entry pkg/ agrees with the files below it.
  EXPECT_EQ(find_wrapper_folder(V{"pkg/", "pkg/manifest.json", "pkg/skills/a.md"}), "pkg");
  EXPECT_EQ(find_wrapper_folder(V{"pkg/manifest.json", "README.md"}), std::nullopt);
  EXPECT_EQ(find_wrapper_folder(V{"a/x", "b/y"}), std::nullopt);
  // Only a forward slash ends the segment. These names have none and so look like two top-level
  // files, although the plugin extractor later turns the backslashes into folders.
  EXPECT_EQ(find_wrapper_folder(V{"pkg\\bin\\tool.exe", "pkg\\x"}), std::nullopt);
  EXPECT_EQ(find_wrapper_folder(V{"/abs/x", "/abs/y"}), std::nullopt);
  EXPECT_EQ(find_wrapper_folder(V{"", ""}), std::nullopt);
  EXPECT_EQ(find_wrapper_folder(V{"", "w/a", "w/b/c"}), "w");
  // Two dots are treated like an ordinary folder name at this stage. Escapes are judged on the
  // names left after stripping, as the row about a wrapper named .. in the table below shows.
  EXPECT_EQ(find_wrapper_folder(V{"../a", "../b"}), "..");
}

// Picks the extractor under test. Plugin strips a wrapper folder and puts a space after the colon
// in its messages; Runtime keeps the layout and writes no space.
enum class Which { Runtime, Plugin };

// One row of the table. When error is set, tree is not looked at. In tree a folder ends in a slash
// and a link in @, and the order of the names matters because whole vectors are compared.
struct ExtractCase {
  const char* label;
  Which which;
  std::function<void(ZipBuilder&)> build;
  std::vector<std::string> tree;  // expected tree of the target (when no error)
  std::string error;              // expected error text (empty: success)
};

std::optional<std::string> run_extract(Which w, const stdfs::path& zip, const stdfs::path& target) {
  return w == Which::Runtime ? extract_runtime_zip(zip, target) : extract_plugin_zip(zip, target);
}

// Links are judged by where they really lead, not by their spelling. p/q/L points at ../.., which
// is the target's root. Writing p/q/L/M puts M in that root, so its ../x leaves the tree, though
// p/q/L/../x reads like p/q/x. In the same way, x pointing at p/q/L/../y reads like p/q/y but
// climbs out from the root.
TEST(ZipExtract, TableOfCases) {
  // The plugin rows with a/../../b and C:/x also carry a top-level README.md, so no wrapper is
  // found and the name reaches the check whole. Alone, a/../../b would have a as its wrapper and
  // be checked as ../../b.
  const std::vector<ExtractCase> cases = {
      {"plugin strips the wrapper",
       Which::Plugin,
       [](ZipBuilder& z) { z.dir("pkg/").file("pkg/manifest.json", "{}").file("pkg/skills/a.md", "# a"); },
       {"manifest.json", "skills/", "skills/a.md"},
       ""},
      {"runtime keeps the layout",
       Which::Runtime,
       [](ZipBuilder& z) { z.dir("pkg/").file("pkg/manifest.json", "{}").file("pkg/skills/a.md", "# a"); },
       {"pkg/", "pkg/manifest.json", "pkg/skills/", "pkg/skills/a.md"},
       ""},
      {"a top-level file means no wrapper",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("pkg/manifest.json", "{}").file("README.md", "r"); },
       {"README.md", "pkg/", "pkg/manifest.json"},
       ""},
      {"two top folders mean no wrapper",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("a/x", "1").file("b/y", "2"); },
       {"a/", "a/x", "b/", "b/y"},
       ""},
      {"backslash names become folders, never a wrapper",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("pkg\\bin\\tool.exe", "t").file("pkg\\x", "x"); },
       {"pkg/", "pkg/bin/", "pkg/bin/tool.exe", "pkg/x"},
       ""},
      {"a wrapper named .. is dropped before the check",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("../a.txt", "a").file("../b/c.txt", "c"); },
       {"a.txt", "b/", "b/c.txt"},
       ""},
      {"dot segments are dropped",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("./a/./b.txt", "b"); },
       {"a/", "a/b.txt"},
       ""},
      {"stored and deflated data",
       Which::Runtime,
       [](ZipBuilder& z) {
         z.file("s.bin", random_bytes(70000, 1), ZipBuilder::Store).file("d.bin", random_bytes(70000, 2));
       },
       {"d.bin", "s.bin"},
       ""},
      {"CP437 name without the UTF-8 flag",
       Which::Runtime,
       [](ZipBuilder& z) { z.cp437_file(std::string("\x81") + "ber.txt", "u"); },
       {"\xC3\xBC"
        "ber.txt"},
       ""},
      {"parent escape",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("README.md", "r").file("../evil.txt", "x"); },
       {},
       "非法 zip entry:../evil.txt"},
      {"parent escape inside the name",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("README.md", "r").file("a/../../b", "x"); },
       {},
       "非法 zip entry: a/../../b"},
      {"absolute name",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("README.md", "r").file("/etc/x", "x"); },
       {},
       "非法 zip entry:/etc/x"},
      {"drive with slash",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("README.md", "r").file("C:/x", "x"); },
       {},
       "非法 zip entry: C:/x"},
      {"drive without slash",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("README.md", "r").file("c:x", "x"); },
       {},
       "非法 zip entry:c:x"},
      {"network name",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("README.md", "r").file("//server/share/x", "x"); },
       {},
       "非法 zip entry://server/share/x"},
      {"backslash escape",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("README.md", "r").file("a\\..\\..\\b", "x"); },
       {},
       "非法 zip entry:a\\..\\..\\b"},
      {"bzip2 entry",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("a", "x", ZipBuilder::Store).file("b", "y", ZipBuilder::Bzip2); },
       {},
       "zip entry 1 读失败:Compression method not supported"},
      {"bzip2 entry, plugin (first pass)",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("a", "x").file("b", "y", ZipBuilder::Bzip2); },
       {},
       "zip entry 1 读失败: Compression method not supported"},
      {"link inside the tree",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("lib/v1/x.so", "so").symlink("lib/current", "v1"); },
       {"lib/", "lib/current@", "lib/v1/", "lib/v1/x.so"},
       ""},
      {"link out of the tree",
       Which::Runtime,
       [](ZipBuilder& z) { z.file("a/b.txt", "b").symlink("a/out", "../../outside"); },
       {},
       "非法 zip entry:a/out"},
      {"absolute link",
       Which::Plugin,
       [](ZipBuilder& z) { z.file("w/a", "a").symlink("w/passwd", "/etc/passwd"); },
       {},
       "非法 zip entry: w/passwd"},
      {"link written through a link",
       Which::Runtime,
       [](ZipBuilder& z) { z.dir("p/q/").symlink("p/q/L", "../..").symlink("p/q/L/M", "../x"); },
       {},
       "非法 zip entry:p/q/L/M"},
      {"link that leaves through another link",
       Which::Runtime,
       [](ZipBuilder& z) { z.dir("p/q/").symlink("p/q/L", "../..").symlink("x", "p/q/L/../y"); },
       {},
       "非法 zip entry:x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    ZipBuilder z;
    c.build(z);
    z.write(tmp / "a.zip");
    // Neither out nor deeper exists yet, so the successful rows also show that the extractor
    // creates missing parent folders.
    auto target = tmp / "out" / "deeper";
    auto err = run_extract(c.which, tmp / "a.zip", target);
    if (c.error.empty()) {
      // ASSERT leaves the whole test, so the rows after a failing one do not run.
      ASSERT_FALSE(err) << *err;
      EXPECT_EQ(tree(target), c.tree);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(*err, c.error);
      EXPECT_FALSE(stdfs::exists(tmp / "outside")) << "something was written outside";
    }
  }
}

// Entries are handled in archive order and nothing is rolled back: README.md is already written
// when ../evil.txt is refused, and later.txt is not reached. From the target t, the refused name
// would have landed directly in the temporary folder, which the last check looks at.
TEST(ZipExtract, RefusalStopsAfterTheEarlierEntries) {
  TempDir tmp;
  ZipBuilder().file("README.md", "r").file("../evil.txt", "x").file("later.txt", "l").write(tmp / "a.zip");
  auto err = extract_runtime_zip(tmp / "a.zip", tmp / "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(tree(tmp / "t"), std::vector<std::string>{"README.md"});
  EXPECT_FALSE(stdfs::exists(tmp / "evil.txt"));
}

TEST(ZipExtract, ContentsModesAndOverwrite) {
  TempDir tmp;
  auto data = random_bytes(200000, 3);
  ZipBuilder()
      .file("bin/tool", "#!/bin/sh\necho hi\n", ZipBuilder::Deflate, 0755)
      .file("data.bin", data, ZipBuilder::Deflate, 0644)
      .file("setid", "x", ZipBuilder::Store, 04755)
      .file("plain.txt", "no attributes")
      .dir("ro/", 0555)
      .file("ro/inside.txt", "i")
      .write(tmp / "a.zip");
  // 26 characters against the archive's 13: if the file were opened without truncation, the tail
  // of the old text would remain after the new one.
  write_file(tmp / "t" / "plain.txt", "old content that is longer");
  ASSERT_FALSE(extract_runtime_zip(tmp / "a.zip", tmp / "t"));
  EXPECT_EQ(read_file(tmp / "t/data.bin"), data);
  EXPECT_EQ(read_file(tmp / "t/plain.txt"), "no attributes");
  struct stat st;
  ASSERT_EQ(::stat((tmp / "t/bin/tool").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((tmp / "t/setid").c_str(), &st), 0);
  // The archive asks for 04755. The mask 07000 covers set-user-id, set-group-id and sticky, so all
  // three must be clear.
  EXPECT_EQ(st.st_mode & 07000, 0u) << "set-id bits are never applied";
  ASSERT_EQ(::stat((tmp / "t/ro").c_str(), &st), 0);
  // ro/ is stored as 0555 and comes before ro/inside.txt. Applied literally, that mode would stop
  // an ordinary user from creating the file and, later, from deleting it.
  EXPECT_EQ(st.st_mode & 0700, 0700u) << "folders stay writable for their owner";
  EXPECT_EQ(read_file(tmp / "t/ro/inside.txt"), "i");
  EXPECT_EQ(run_ok({(tmp / "t/bin/tool").string()}), "hi\n");
}

// Both entries map to one path, and the second must replace the first instead of failing or being
// skipped. python3 has to be installed where this test runs.
TEST(ZipExtract, LaterEntryOfTheSameNameWins) {
  TempDir tmp;
  // libzip refuses to write two entries of one name; Python's zipfile does it (with a warning).
  run_ok({"python3", "-W", "ignore", "-c",
          "import zipfile,sys\n"
          "with zipfile.ZipFile(sys.argv[1], 'w') as z:\n"
          "  z.writestr('dup.txt', 'first')\n"
          "  z.writestr('dup.txt', 'second')\n",
          (tmp / "dup.zip").string()});
  ASSERT_FALSE(extract_runtime_zip(tmp / "dup.zip", tmp / "t"));
  EXPECT_EQ(read_file(tmp / "t/dup.txt"), "second");
}

TEST(ZipExtract, EncryptedEntryIsRefused) {
  TempDir tmp;
  write_file(tmp / "src/plain.txt", "p");
  write_file(tmp / "src/secret.txt", "s");
  // Run inside src so that the entry is named plain.txt without a folder. It becomes entry 0; the
  // next command adds the encrypted secret.txt to the same archive as entry 1, the number in the
  // messages.
  run_ok({"zip", "-q", "enc.zip", "plain.txt"}, tmp / "src");
  run_ok({"zip", "-q", "-e", "-P", "x", "enc.zip", "secret.txt"}, tmp / "src");
  auto err = extract_runtime_zip(tmp / "src/enc.zip", tmp / "t");
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "zip entry 1 读失败:No password provided");
  auto perr = extract_plugin_zip(tmp / "src/enc.zip", tmp / "p");
  ASSERT_TRUE(perr);
  EXPECT_EQ(*perr, "zip entry 1 读失败: No password provided");
  EXPECT_FALSE(stdfs::exists(tmp / "p")) << "the plugin extractor reads every entry before it writes";
}

TEST(ZipExtract, NotAnArchiveOrMissing) {
  TempDir tmp;
  write_file(tmp / "not.zip", "this is not a zip archive at all");
  auto err = extract_runtime_zip(tmp / "not.zip", tmp / "t");
  ASSERT_TRUE(err);
  // rfind with position 0 is a prefix test. The rest is the reader's own reason, so the next check
  // asks only that something follows the prefix.
  EXPECT_EQ(err->rfind("zip parse 失败:", 0), 0u) << *err;
  EXPECT_NE(*err, "zip parse 失败:");
  auto perr = extract_plugin_zip(tmp / "not.zip", tmp / "t");
  ASSERT_TRUE(perr);
  EXPECT_EQ(perr->rfind("zip parse 失败: ", 0), 0u) << *perr;
  // Both extractors were given t, so its absence shows that neither creates the target before the
  // archive has been opened.
  EXPECT_FALSE(stdfs::exists(tmp / "t"));
  auto missing = extract_runtime_zip(tmp / "none.zip", tmp / "t");
  ASSERT_TRUE(missing);
  // A file that is not there is reported with the system's text and number alone (2 is ENOENT),
  // without the prefix used for a file that is no archive.
  EXPECT_EQ(*missing, "No such file or directory (os error 2)");
  EXPECT_FALSE(stdfs::exists(tmp / "t"));
}

TEST(ZipExtract, CorruptDataIsReported) {
  TempDir tmp;
  std::string payload(50000, 'A');
  // Store keeps the payload as it is in the file, so it can be found and changed in place.
  ZipBuilder().file("a.txt", payload, ZipBuilder::Store).write(tmp / "a.zip");
  // Flip bytes inside the stored data: the CRC check of the reader catches it.
  auto bytes = read_file(tmp / "a.zip");
  auto pos = bytes.find(std::string(100, 'A'));
  // Stops the test before pos is used: npos + 10 would wrap round to 9 and change a byte of the
  // header instead.
  ASSERT_NE(pos, std::string::npos);
  // Overwriting one byte keeps the lengths and offsets in the archive valid, so the checksum is
  // what has to reveal the change.
  bytes[pos + 10] = 'B';
  write_file(tmp / "a.zip", bytes);
  auto err = extract_runtime_zip(tmp / "a.zip", tmp / "t");
  ASSERT_TRUE(err);
  // Unlike an unsupported compression method, this error is met while reading the data and comes
  // back as the reader's bare text, without an entry number.
  EXPECT_EQ(*err, "CRC error");
}

// Data that does not match the size the archive declares ends the extraction at the first
// piece past it, so a small archive never fills the disk; the entries before it stay.
TEST(ZipExtract, DataMustMatchTheDeclaredSize) {
  struct Case {
    const char* label;
    std::string data;
    ZipBuilder::Method method;
    std::uint32_t declared;
    // An upper bound, since the extractor may stop before it writes the piece that goes too far.
    // It is the smaller of the declared and the real size: min(9, 10) = 9, min(11, 10) = 10.
    std::uint64_t most_written;  // of the entry's file
    std::string reader_error;    // the reader's own text, where it finds the mismatch first
  };
  const std::vector<Case> cases = {
      {"10 MiB deflated, declared as 16 bytes", std::string(10 << 20, '\0'), ZipBuilder::Deflate, 16, 16, ""},
      {"deflated, one byte more than declared", "0123456789", ZipBuilder::Deflate, 9, 9, ""},
      {"deflated, shorter than declared", "0123456789", ZipBuilder::Deflate, 11, 10, ""},
      {"stored, shorter than declared", "0123456789", ZipBuilder::Store, 4096, 10, "Zip archive inconsistent"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    TempDir tmp;
    ZipBuilder().file("README.md", "r").file("data.bin", c.data, c.method).write(tmp / "a.zip");
    // The archive is written first and the declared size of data.bin is then changed in its bytes.
    // README.md stays entry 0 and data.bin entry 1.
    write_file(tmp / "a.zip", with_declared_size(read_file(tmp / "a.zip"), "data.bin", c.declared));
    for (auto w : {Which::Runtime, Which::Plugin}) {
      // Separate targets, or the checks on the second extractor could pass on files left by the
      // first.
      auto target = tmp / (w == Which::Runtime ? "runtime" : "plugin");
      auto err = run_extract(w, tmp / "a.zip", target);
      ASSERT_TRUE(err);
      const std::string sep = w == Which::Runtime ? ":" : ": ";
      // For deflated data of the wrong length the message names the entry and the declared size.
      // For short stored data the reader notices first, and its text is passed on without a
      // prefix.
      EXPECT_EQ(*err, !c.reader_error.empty() ? c.reader_error
                                              : "zip entry 1 读失败" + sep + "解压出的数据与声明的大小 " +
                                                    std::to_string(c.declared) + " 字节不符");
      EXPECT_EQ(read_file(target / "README.md"), "r");
      // file_size throws if data.bin is missing, so a partial file is expected to remain, possibly
      // an empty one.
      EXPECT_LE(stdfs::file_size(target / "data.bin"), c.most_written);
    }
  }
}

TEST(ZipExtract, TotalLimit) {
  TempDir tmp;
  ZipBuilder()
      .dir("a/")
      .file("README.md", std::string(1000, 'r'))
      .file("a/b.bin", random_bytes(3000, 4), ZipBuilder::Store)
      .file("a/c.bin", std::string(3000, 'c'))
      .symlink("a/link", "b.bin")
      .write(tmp / "a.zip");
  // The sum is 7005: the 5 is the length of the text b.bin, and the folder a/ adds nothing.
  const std::uint64_t total = 1000 + 3000 + 3000 + 5;  // the link's target counts too
  // A total equal to the limit is allowed; only more than the limit is refused.
  ASSERT_FALSE(extract_runtime_zip(tmp / "a.zip", tmp / "at", total));
  EXPECT_EQ(read_file(tmp / "at/a/link"), read_file(tmp / "at/a/b.bin"));
  ASSERT_FALSE(extract_plugin_zip(tmp / "a.zip", tmp / "pat", total));

  // One byte less: refused on the declared sizes, before anything is written.
  auto err = extract_runtime_zip(tmp / "a.zip", tmp / "over", total - 1);
  ASSERT_TRUE(err);
  EXPECT_EQ(*err, "解压总量超过上限:" + std::to_string(total - 1) + " 字节");
  EXPECT_FALSE(stdfs::exists(tmp / "over"));
  auto perr = extract_plugin_zip(tmp / "a.zip", tmp / "pover", total - 1);
  ASSERT_TRUE(perr);
  EXPECT_EQ(*perr, "解压总量超过上限: " + std::to_string(total - 1) + " 字节");
  EXPECT_FALSE(stdfs::exists(tmp / "pover"));
}

TEST(ZipExtract, ProductionLimits) {
  TempDir tmp;
  // Declared sizes alone: 1 GiB and one byte is too much for a plugin, not for the runtime
  // (which then stops where the data ends short of the declared size); 7.5 GiB is too much for
  // both.
  ZipBuilder().file("x", "x").file("y", "y").write(tmp / "a.zip");
  auto bytes = read_file(tmp / "a.zip");
  // x is declared as 1073741825 bytes and y has 1, so the total of 1073741826 exceeds the plugin's
  // limit by 2.
  write_file(tmp / "1g.zip", with_declared_size(bytes, "x", (1u << 30) + 1));
  // 0xF0000000 is 4026531840 bytes, or 3.75 GiB, which fits 32 bits and lies under the runtime's
  // limit of 4294967296. Only the sum of two such entries, 8053063680, exceeds it, so both x and y
  // are changed.
  write_file(tmp / "8g.zip", with_declared_size(with_declared_size(bytes, "x", 0xF0000000), "y", 0xF0000000));
  EXPECT_EQ(extract_plugin_zip(tmp / "1g.zip", tmp / "p1"), "解压总量超过上限: 1073741824 字节");
  EXPECT_EQ(extract_runtime_zip(tmp / "1g.zip", tmp / "r1"),
            "zip entry 0 读失败:解压出的数据与声明的大小 1073741825 字节不符");
  EXPECT_EQ(extract_plugin_zip(tmp / "8g.zip", tmp / "p8"), "解压总量超过上限: 1073741824 字节");
  EXPECT_EQ(extract_runtime_zip(tmp / "8g.zip", tmp / "r8"), "解压总量超过上限:4294967296 字节");
}

TEST(ReplaceFolder, OldFolderSurvivesAFailedUnpack) {
  TempDir tmp;
  write_file(tmp / "dest/old.txt", "old");
  // The callback fills the folder it is handed and returns an error text, or an empty optional for
  // success. Only a success lets that folder take the place of dest.
  auto r = replace_folder_with(tmp / "dest", "dest.new", "dest.old", [](const stdfs::path& staging) {
    write_file(staging / "half.txt", "half");
    return std::optional<std::string>("broken");
  });
  EXPECT_EQ(r.kind, ReplaceResult::UnpackFailed);
  EXPECT_EQ(r.error, "broken");
  // The whole parent is listed, not just dest, so a leftover dest.new or dest.old would fail the
  // check.
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"dest/", "dest/old.txt"}));

  EXPECT_THROW(replace_folder_with(tmp / "dest", "dest.new", "dest.old",
                                   [](const stdfs::path& staging) -> std::optional<std::string> {
                                     // A file is written before the throw so that there is
                                     // something to clean up; the exception still reaches the
                                     // caller.
                                     write_file(staging / "x", "x");
                                     throw std::runtime_error("boom");
                                   }),
               std::runtime_error);
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"dest/", "dest/old.txt"}));

  r = replace_folder_with(tmp / "dest", "dest.new", "dest.old", [](const stdfs::path& staging) {
    write_file(staging / "new.txt", "new");
    return std::optional<std::string>();
  });
  EXPECT_EQ(r.kind, ReplaceResult::Ok);
  // The old folder is replaced, not merged: old.txt is gone.
  EXPECT_EQ(tree(tmp.path()), (std::vector<std::string>{"dest/", "dest/new.txt"}));
}

TEST(PluginHelpers, NamesAndSizes) {
  // A name has to start with a letter or digit. Dot, dash and underscore are allowed further on,
  // as in my-plugin_1.0 below, so .hidden, -x and _x fail on their first character alone.
  for (const char* bad : {"../x", ".hidden", "a b", "", "a/b", "-x", "_x", "名字"})
    EXPECT_FALSE(is_valid_plugin_name(bad)) << bad;
  // 65 characters is one too many; the next line shows that 64 is still accepted.
  EXPECT_FALSE(is_valid_plugin_name(std::string(65, 'a')));
  EXPECT_TRUE(is_valid_plugin_name(std::string(64, 'a')));
  EXPECT_TRUE(is_valid_plugin_name("my-plugin_1.0"));
  EXPECT_TRUE(is_valid_plugin_name("9lives"));

  TempDir tmp;
  write_file(tmp / "p/a.txt", std::string(10, 'a'));
  write_file(tmp / "p/sub/b.txt", std::string(20, 'b'));
  write_file(tmp / "elsewhere/big.bin", std::string(5000, 'c'));
  stdfs::create_directory_symlink(tmp / "elsewhere", tmp / "p/linked");
  auto size = dir_size_bytes(tmp / "p");
  ASSERT_TRUE(size);
  // The link itself counts with the length of its target path, which changes with the temporary
  // folder, so it is read back here. The files give 10 + 20 = 30, and the 5000 bytes behind the
  // link must not appear.
  auto link_size = stdfs::read_symlink(tmp / "p/linked").string().size();
  EXPECT_EQ(*size, 30u + link_size) << "a linked folder is not entered";
  // A missing folder gives no value instead of a size of 0.
  EXPECT_FALSE(dir_size_bytes(tmp / "missing"));
}

}  // namespace
}  // namespace kelvro::test
