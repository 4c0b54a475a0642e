// The path service through the host: the application's folders and path arithmetic.
#include "host_harness.hpp"
#include "startup.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace kelvro::test {
namespace {

// Sends path commands through a complete host and compares each answer with a value worked out
// beforehand. The folder cases take their expected values from the harness, so they hold wherever
// its root lies. The arithmetic cases are plain text in and out, apart from one relative `resolve`
// that depends on the working directory. Separate tests build an application without a home folder
// and check that the SQL service is wired into the host.
class PathService : public ::testing::Test {
 protected:
  fw::Answer path(const std::string& cmd, ojson args) { return host.call("plugin:path|" + cmd, std::move(args)); }
  HostHarness host;
};

TEST_F(PathService, FoldersOfTheApplication) {
  struct Case {
    const char* directory;
    stdfs::path expected;
  } cases[] = {
      {"Document", host.documents()}, {"AppLocalData", host.local_data()},     {"AppConfig", host.config_dir()},
      {"Temp", host.root() / "tmp"},  {"Resource", host.root() / "resources"}, {"Home", host.root() / "home"},
  };
  for (const auto& c : cases) {
    // Names the folder in a failure message, since every case fails on the same lines.
    SCOPED_TRACE(c.directory);
    auto a = path("resolve_directory", {{"directory", c.directory}});
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, c.expected.string());
  }
  // The extra path is normalized after it is joined: `runtime/..` cancels out and leaves
  // `runtime.zip` directly under the data folder.
  EXPECT_EQ(path("resolve_directory", {{"directory", "AppLocalData"}, {"path", "runtime/../runtime.zip"}}).value,
            (host.local_data() / "runtime.zip").string());
  EXPECT_EQ(path("resolve_directory", {{"directory", "Desktop"}}).error, "unknown base directory: Desktop");
}

TEST(PathServiceUnresolved, AFolderThatCannotBeDeterminedIsAnError) {
  TempDir tmp;
  fw::PathSet ps;  // no HOME: no documents, data or configuration folder
  // One folder is set, so the error below concerns the missing Document folder and not an empty
  // set.
  ps.temp = tmp.path();
  auto app = build_application(fw::Paths(ps));
  auto page = std::make_shared<RecordingPage>();
  fw::Answer got;
  // The callback writes to a local that is read right after this call, so the test relies on the
  // answer arriving before `route_call` returns.
  fw::route_call(*app, page, "plugin:path|resolve_directory", {{"directory", "Document"}},
                 [&](fw::Answer a) { got = std::move(a); });
  EXPECT_FALSE(got.ok);
  EXPECT_EQ(got.error, "the Document folder cannot be determined");
}

TEST_F(PathService, Arithmetic) {
  struct Case {
    const char* cmd;
    ojson args;
    // JSON rather than text, because `is_absolute` answers a boolean.
    ojson expected;
  } cases[] = {
      {"join", {{"paths", {"/a/b", "c", "../d", "e.txt"}}}, "/a/b/d/e.txt"},
      {"join", {{"paths", {"a", "", "/b/"}}}, "a/b/"},
      {"join", {{"paths", {"a", ".."}}}, "."},
      {"join", {{"paths", ojson::array()}}, "."},
      {"normalize", {{"path", "/a//b/./c/../d/"}}, "/a/b/d/"},
      {"normalize", {{"path", "../../x/.."}}, "../.."},
      {"normalize", {{"path", "/../.."}}, "/"},
      {"normalize", {{"path", ""}}, "."},
      {"resolve", {{"paths", {"/root/work", "src", "../lib", "./x.ts"}}}, "/root/work/lib/x.ts"},
      {"resolve", {{"paths", {"/ignored", "/abs", "y/"}}}, "/abs/y"},
      {"resolve", {{"paths", {"/.."}}}, "/"},
      {"dirname", {{"path", "/a/b/c.txt"}}, "/a/b"},
      {"dirname", {{"path", "/a/b/"}}, "/a"},
      {"dirname", {{"path", "/a"}}, "/"},
      {"dirname", {{"path", "/"}}, "/"},
      {"dirname", {{"path", "file"}}, "."},
      {"basename", {{"path", "/a/b/report.final.md"}}, "report.final.md"},
      {"basename", {{"path", "/a/b/report.md"}, {"ext", ".md"}}, "report"},
      {"basename", {{"path", "/a/b/"}}, "b"},
      {"basename", {{"path", ".md"}, {"ext", ".md"}}, ".md"},
      {"extname", {{"path", "/a/b/report.final.MD"}}, ".MD"},
      {"extname", {{"path", "/a/.bashrc"}}, ""},
      {"extname", {{"path", "/a/b.d/noext"}}, ""},
      {"extname", {{"path", "name."}}, "."},
      {"is_absolute", {{"path", "/x"}}, true},
      {"is_absolute", {{"path", "x/y"}}, false},
      {"is_absolute", {{"path", ""}}, false},
  };
  // The table fixes where the commands differ. `join` keeps a trailing slash (`a`, ``, `/b/` gives
  // `a/b/`) while `resolve` drops it and restarts at each absolute piece (`/ignored`, `/abs`, `y/`
  // gives `/abs/y`). Leading `..` stays in a relative path but stops at the root.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.cmd) + " " + c.args.dump());
    auto a = path(c.cmd, c.args);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(a.value, c.expected);
  }
  // Read at run time, because a relative `resolve` starts from the directory the test was launched
  // in.
  auto cwd = stdfs::current_path().string();
  EXPECT_EQ(path("resolve", {{"paths", {"rel"}}}).value, cwd + "/rel");
  EXPECT_EQ(path("join", {{"paths", "a"}}).error, "invalid args for command join: `paths` must be a list of texts");
  // A missing argument gets the same error as one of the wrong type.
  EXPECT_EQ(path("dirname", ojson::object()).error, "invalid args for command dirname: `path` must be a string");
}

// The host registers the SQL service with the ten migrations for "sqlite:kelvro.db".
TEST(HostWiring, TheHostsSqlServiceServesKelvroDbWithItsMigrations) {
  HostHarness host;
  EXPECT_FALSE(stdfs::exists(host.config_dir() / "kelvro.db")) << "nothing is opened at start-up";
  auto a = host.call("plugin:sql|load", {{"db", "sqlite:kelvro.db"}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(stdfs::exists(host.config_dir() / "kelvro.db"));
  auto rows =
      host.call("plugin:sql|select", {{"db", "sqlite:kelvro.db"},
                                      {"query", "SELECT count(*) AS n, max(version) AS v FROM applied_migrations"},
                                      {"values", ojson::array()},
                                      {"format", "arrays"}});
  ASSERT_TRUE(rows.ok) << rows.error;
  // Ten rows with a highest version of 10: a migration that was skipped or recorded under a later
  // number would change one of the two figures.
  EXPECT_EQ(fw::dump_compact(rows.value), R"({"columns":["n","v"],"rows":[[10,10]]})");
}

}  // namespace
}  // namespace kelvro::test
