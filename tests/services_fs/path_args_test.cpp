// Every command of every service that takes a path, against the paths no command may use: an
// entry granted for reading only (for the commands that change something), a link out of the
// scope, a way out through "..", a folder outside. The refusal comes before anything happens,
// and the outside stays untouched. Below a working folder, the application's own folders are
// refused to every command that changes something, whatever the folder, and its configuration,
// data, cache and state folders to every command that reads as well.
#include "fs_files.hpp"
#include "host_harness.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <set>

#include <sys/stat.h>
#include <unistd.h>

namespace kelvro::test {
namespace {

// One path-taking command: its service command, whether it changes what it names, and its
// arguments for one path (`other` an ordinary second path where the command takes two).
struct PathCommand {
  std::string cmd;
  bool changes;
  std::function<ojson(const std::string& path, const std::string& other)> args;
};

// The arguments of a file-history export of one snapshot.
ojson export_args(const std::string& backups, const std::string& bundle) {
  const ojson snapshot = {{"timestamp", 1700000000000}, {"files", {{"a.txt", "b1"}}}};
  return ojson{{"args",
                {{"conversation_id", "conv_1"},
                 {"backups_dir", backups},
                 {"output_path", bundle},
                 {"snapshots", ojson::array({snapshot})}}}};
}

std::vector<PathCommand> path_commands() {
  auto one = [](const char* key) {
    return [key](const std::string& p, const std::string&) { return ojson{{key, p}}; };
  };
  return {
      {"plugin:fs|exists", false, one("path")},
      {"plugin:fs|read_dir", false, one("path")},
      {"plugin:fs|read_file", false, one("path")},
      {"plugin:fs|read_text_file", false, one("path")},
      {"plugin:fs|stat", false, one("path")},
      {"plugin:fs|scan_modified", false,
       [](const std::string& p, const std::string&) {
         return ojson{{"path", p}, {"since", 0}};
       }},
      {"plugin:fs|mkdir", true, one("path")},
      {"plugin:fs|write_file", true,
       [](const std::string& p, const std::string&) {
         return ojson{{"path", p}, {"data", "eA=="}};
       }},
      {"plugin:fs|write_text_file", true,
       [](const std::string& p, const std::string&) {
         return ojson{{"path", p}, {"contents", "x"}};
       }},
      {"plugin:fs|remove", true, one("path")},
      {"plugin:fs|open", true, one("path")},
      {"plugin:fs|rename (from)", true,
       [](const std::string& p, const std::string& o) {
         return ojson{{"oldPath", p}, {"newPath", o}};
       }},
      {"plugin:fs|rename (to)", true,
       [](const std::string& p, const std::string& o) {
         return ojson{{"oldPath", o}, {"newPath", p}};
       }},
      {"plugin:fs|copy_file (from)", false,
       [](const std::string& p, const std::string& o) {
         return ojson{{"fromPath", p}, {"toPath", o}};
       }},
      {"plugin:fs|copy_file (to)", true,
       [](const std::string& p, const std::string& o) {
         return ojson{{"fromPath", o}, {"toPath", p}};
       }},
      // The path is checked before the request is looked up: the refusal comes first.
      {"plugin:http|fetch_save_body", true,
       [](const std::string& p, const std::string&) {
         return ojson{{"rid", 424242}, {"path", p}};
       }},
      // The export's folder of backups and its bundle, checked before git runs.
      {"file_history_export (backups)", false,
       [](const std::string& p, const std::string& o) { return export_args(p, o + ".bundle"); }},
      {"file_history_export (bundle)", true,
       [](const std::string& p, const std::string& o) { return export_args(o + ".d", p); }},
  };
}

std::string command_of(const std::string& name) {
  auto command = name.substr(0, name.find(' '));
  return command == "file_history_export" ? "file_history_export_bundle" : command;
}

class PathArgs : public ::testing::Test {
 protected:
  PathArgs() {
    work = host.documents() / "kelvro/users/default/conversations/conv_1";
    spit(work / "a.txt", "a");
    spit(work / "other.txt", "other");
    outside = host.root() / "outside";
    spit(outside / "f", "outside");
  }

  fw::Answer call(const PathCommand& c, const std::string& path, const std::optional<stdfs::path>& workdir) {
    auto args = c.args(path, (work / "other.txt").string());
    if (workdir) args["workdir"] = workdir->string();
    return host.call(command_of(c.cmd), std::move(args));
  }

  HostHarness host;
  stdfs::path work, outside;
};

TEST_F(PathArgs, EveryCommandRefusesALinkOutDotDotAndAFolderOutside) {
  stdfs::create_directory_symlink(outside, work / "out");
  const std::vector<std::pair<std::string, stdfs::path>> paths = {
      {"link out", work / "out/f"},
      {"dot dot", work / "../../../../../../../outside/f"},
      {"outside", outside / "f"},
  };
  for (const auto& c : path_commands())
    for (const auto& [what, p] : paths)
      for (bool below : {false, true}) {
        SCOPED_TRACE(c.cmd + ", " + what + (below ? ", with the working folder" : ""));
        const std::string text = p.string();  // as the page wrote it, ".." not folded
        auto a = call(c, text, below ? std::optional(work) : std::nullopt);
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, refusal(text));
      }
  EXPECT_EQ(slurp(outside / "f"), "outside");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(outside), stdfs::directory_iterator()), 1);
}

TEST_F(PathArgs, AnEntryGrantedForReadingOnlyRefusesEveryChange) {
  // A chosen working folder: the instruction file above it is granted for reading only.
  auto project = host.root() / "projects/app";
  auto above = host.root() / "projects/KELVRO.md";
  spit(project / "main.c", "int main;");
  spit(above, "rules");
  ASSERT_TRUE(host.call("workdir_allow_path", {{"path", project.string()}}).ok);
  for (const auto& c : path_commands()) {
    SCOPED_TRACE(c.cmd);
    auto a = call(c, above.string(), std::nullopt);
    if (c.changes) {
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, refusal(above.string()));
    } else if (c.cmd != "plugin:fs|read_dir" && c.cmd != "plugin:fs|scan_modified" &&
               c.cmd != "file_history_export (backups)") {
      EXPECT_TRUE(a.ok) << a.error;
    }
  }
  EXPECT_EQ(slurp(above), "rules");
}

TEST_F(PathArgs, TheApplicationsOwnFoldersAreNoToolsToChange) {
  // The home folder chosen as the working folder holds the application's folders.
  auto home = host.root();
  ASSERT_TRUE(host.call("workdir_allow_path", {{"path", home.string()}}).ok);
  spit(host.local_data() / "permissions.json", "{}");
  spit(host.config_dir() / "settings.json", "{}");
  spit(host.documents() / "kelvro/users/default/conversations/conv_9/notes.md", "theirs");
  stdfs::create_directory_symlink("data/com.kelvro.app", home / "appdata");
  const std::vector<stdfs::path> fenced = {
      host.local_data() / "permissions.json", host.local_data() / "plugins/p/plugin.json",
      host.config_dir() / "settings.json",    host.documents() / "kelvro/users/default/conversations/conv_9/notes.md",
      home / "appdata/permissions.json",  // the same file through a link that stays inside
  };
  for (const auto& c : path_commands()) {
    // (The export takes no working folder: its bundle goes where the page says.)
    if (!c.changes || c.cmd == "plugin:fs|rename (from)" || c.cmd == "plugin:fs|rename (to)" ||
        c.cmd == "plugin:fs|copy_file (to)" || c.cmd == "file_history_export (bundle)")
      continue;
    for (const auto& p : fenced) {
      SCOPED_TRACE(c.cmd + ", " + p.string());
      auto a = call(c, p.string(), home);
      EXPECT_FALSE(a.ok);
      EXPECT_EQ(a.error, refusal(p.string()));
    }
  }
  // A rename or a copy into them is refused as well.
  auto plain = home / "plain.txt";
  spit(plain, "{\"tools\":{\"bash\":\"always\"}}");
  auto into = (host.local_data() / "permissions.json").string();
  auto r = host.call("plugin:fs|rename", {{"oldPath", plain.string()}, {"newPath", into}, {"workdir", home.string()}});
  EXPECT_EQ(r.error, refusal(into));
  auto cp =
      host.call("plugin:fs|copy_file", {{"fromPath", plain.string()}, {"toPath", into}, {"workdir", home.string()}});
  EXPECT_EQ(cp.error, refusal(into));
  EXPECT_EQ(slurp(host.local_data() / "permissions.json"), "{}");
  EXPECT_EQ(slurp(host.config_dir() / "settings.json"), "{}");
  EXPECT_EQ(slurp(host.documents() / "kelvro/users/default/conversations/conv_9/notes.md"), "theirs");
  EXPECT_FALSE(stdfs::exists(host.local_data() / "plugins"));

  // The conversation's own working folder below the documents' application folder is its own.
  auto own = work / "new.txt";
  auto w = host.call("plugin:fs|write_text_file",
                     {{"path", own.string()}, {"contents", "mine"}, {"workdir", work.string()}});
  EXPECT_TRUE(w.ok) << w.error;
  EXPECT_EQ(slurp(own), "mine");
  // Without a working folder the page's own code (the settings) still writes them.
  EXPECT_TRUE(host.call("plugin:fs|write_text_file", {{"path", into}, {"contents", "{\"a\":1}"}}).ok);
}

TEST_F(PathArgs, TheApplicationsOwnFoldersAreNoToolsToRead) {
  // The home folder chosen as the working folder holds the application's folders.
  auto home = host.root();
  ASSERT_TRUE(host.call("workdir_allow_path", {{"path", home.string()}}).ok);
  spit(host.config_dir() / "kelvro.db", "every conversation");
  spit(host.local_data() / "permissions.json", "{}");
  spit(host.cache_dir() / "page.bin", "cached");
  spit(host.state_dir() / "session.log", "state");
  spit(home / "plain.txt", "plain");
  stdfs::create_directory_symlink("data/com.kelvro.app", home / "appdata");
  const std::vector<stdfs::path> fenced = {
      host.config_dir() / "kelvro.db",
      host.local_data() / "permissions.json",
      host.cache_dir() / "page.bin",
      host.state_dir() / "session.log",
      host.config_dir(),
      host.local_data(),
      home / "appdata/permissions.json",  // the same file through a link that stays inside
      home / "appdata",
  };
  // Below the home folder, and for a file handed over by name (`ownFolders` false).
  const std::vector<std::pair<std::string, ojson>> ways = {{"with the working folder", {{"workdir", home.string()}}},
                                                           {"handed over", {{"ownFolders", false}}}};
  for (const auto& c : path_commands()) {
    if (c.changes || c.cmd == "file_history_export (backups)") continue;
    for (const auto& [way, extra] : ways)
      for (const auto& p : fenced) {
        SCOPED_TRACE(c.cmd + ", " + way + ", " + p.string());
        auto args = c.args(p.string(), (home / "copy.txt").string());
        args.update(extra);
        auto a = host.call(command_of(c.cmd), std::move(args));
        // (`exists` answers false for a link that leads out of what it may see.)
        if (a.ok && c.cmd == "plugin:fs|exists" && a.value == false) continue;
        EXPECT_FALSE(a.ok);
        EXPECT_EQ(a.error, refusal(p.string()));
      }
  }
  EXPECT_FALSE(stdfs::exists(home / "copy.txt"));

  // A scan of the home folder passes over them; its other files are found.
  auto scan = host.call("plugin:fs|scan_modified", {{"path", home.string()}, {"since", 0}, {"workdir", home.string()}});
  ASSERT_TRUE(scan.ok) << scan.error;
  std::set<std::string> found;
  for (const auto& f : scan.value["files"]) found.insert(f["path"].get<std::string>());
  EXPECT_EQ(found, (std::set<std::string>{(home / "plain.txt").string(), (work / "a.txt").string(),
                                          (work / "other.txt").string(), (outside / "f").string()}));
  // Listing the folders that hold them names them, and nothing in them.
  auto listed = host.call("plugin:fs|read_dir", {{"path", (home / "config").string()}, {"workdir", home.string()}});
  ASSERT_TRUE(listed.ok) << listed.error;
  ASSERT_EQ(listed.value.size(), 1u);
  EXPECT_EQ(listed.value[0]["name"], "com.kelvro.app");

  // The other files of the home folder read as before, and so do the page's own reads of
  // its settings.
  auto plain = host.call("plugin:fs|read_text_file", {{"path", (home / "plain.txt").string()}, {"ownFolders", false}});
  EXPECT_EQ(plain.value, "plain") << plain.error;
  auto own = host.call("plugin:fs|read_text_file", {{"path", (host.local_data() / "permissions.json").string()}});
  EXPECT_EQ(own.value, "{}") << own.error;
}

}  // namespace
}  // namespace kelvro::test
