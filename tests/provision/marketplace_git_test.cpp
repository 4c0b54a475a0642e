// marketplace_check_git and marketplace_git_fetch against a bare repository made here.
#include "host_harness.hpp"
#include "marketplace_git/marketplace_git.hpp"
#include "prov_fixtures.hpp"

#include <gtest/gtest.h>

#include <regex>

namespace kelvro::test {
namespace {

// Fetches marketplace manifests from a bare repository that the fixture builds on the local disk,
// then compares content, commit id and error texts. Most tests call git_fetch directly, so that
// they can choose the temporary folder and the limits, and afterwards look whether that folder is
// empty again. A derived fixture puts a script named git in front of the real one, to record how
// git is called and to make it fail or stall. The last test goes through the host's commands and
// checks how their arguments are read.
const char* kGitId[] = {"git", "-c", "user.name=Fixture", "-c", "user.email=fixture@example.invalid"};

void commit_all(const stdfs::path& repo, const std::string& message) {
  run_ok({"git", "add", "-A"}, repo);
  // Git refuses to commit without an identity, so one is passed on the command line and the tests
  // do not depend on the machine's configuration.
  std::vector<std::string> cmd(std::begin(kGitId), std::end(kGitId));
  cmd.insert(cmd.end(), {"commit", "-q", "-m", message});
  run_ok(cmd, repo);
}

// Builds a source repository whose branches main and release hold different manifests at the
// default path, then clones it bare as the remote. Each test gets a fresh one.
class MarketplaceGit : public ::testing::Test {
 protected:
  MarketplaceGit() {
    stdfs::create_directories(temp_);
    auto src = tmp_ / "src";
    stdfs::create_directories(src);
    run_ok({"git", "init", "-q", "--initial-branch=main"}, src);
    write_file(src / ".kelvro-plugin/marketplace.json", R"({"name":"main-market"})");
    write_file(src / "market/m.json", R"({"name":"custom"})");
    // The two files lie on either side of the 1000 byte limit that ManifestSizeLimit sets.
    write_file(src / "sized/exact.json", std::string(1000, 'x'));
    write_file(src / "sized/over.json", std::string(1001, 'x'));
    write_file(tmp_ / "secret.txt", "outside the repository");
    stdfs::create_directories(src / "links");
    // The link's target is absolute and really exists, so it would resolve from any clone; reading
    // it has to be refused, it cannot fail by itself. The link after it is relative and stays
    // inside the repository.
    stdfs::create_symlink(tmp_ / "secret.txt", src / "links/escape.json");
    stdfs::create_symlink("../market/m.json", src / "links/inside.json");
    commit_all(src, "main manifest");
    run_ok({"git", "checkout", "-q", "-b", "release"}, src);
    write_file(src / ".kelvro-plugin/marketplace.json", R"({"name":"release-market"})");
    commit_all(src, "release manifest");
    // A bare clone takes its HEAD from the branch checked out in the source, so this makes main
    // the default branch of the remote.
    run_ok({"git", "checkout", "-q", "main"}, src);
    run_ok({"git", "clone", "-q", "--bare", src.string(), (tmp_ / "bare.git").string()});
    // With a plain path git would ignore the depth option and copy the repository locally; a file
    // URL goes through the normal transport.
    url_ = "file://" + (tmp_ / "bare.git").string();
  }

  // The answer, or the error text.
  std::variant<ojson, std::string> fetch(GitFetchArgs args, GitFetchLimits limits = {}) {
    try {
      return run_on_runtime(git_fetch(args, temp_, limits));
    } catch (const CommandError& e) {
      return std::string(e.what());
    }
  }
  // An unexpected success comes back as a text containing the answer, so the comparison in the
  // test fails and shows what was fetched.
  static std::string error_of(const std::variant<ojson, std::string>& r) {
    if (auto* e = std::get_if<std::string>(&r)) return *e;
    return "(no error: " + std::get<ojson>(r).dump() + ")";
  }
  // An unexpected error is recorded as a failure and null is returned, so the test carries on to
  // its other checks.
  static ojson value_of(const std::variant<ojson, std::string>& r) {
    if (auto* v = std::get_if<ojson>(&r)) return *v;
    ADD_FAILURE() << std::get<std::string>(r);
    return nullptr;
  }
  // Cuts the newline that follows the 40 hex digits of the commit id.
  std::string rev(const std::string& ref) { return run_ok({"git", "rev-parse", ref}, tmp_ / "bare.git").substr(0, 40); }
  bool temp_is_empty() const { return stdfs::is_empty(temp_); }

  // Declared before the temporary folder's path, whose initialiser uses it.
  TempDir tmp_;
  stdfs::path temp_ = tmp_ / "tmp";
  std::string url_;
};

TEST_F(MarketplaceGit, FetchesTheManifestAndRemovesTheClone) {
  // Without a ref and a path, the default branch and .kelvro-plugin/marketplace.json are used.
  auto v = value_of(fetch({url_, std::nullopt, std::nullopt}));
  EXPECT_EQ(v.dump(), ojson({{"content", R"({"name":"main-market"})"}, {"commit_sha", rev("main")}}).dump());
  EXPECT_TRUE(temp_is_empty());

  auto release = value_of(fetch({url_, "release", std::nullopt}));
  EXPECT_EQ(release["content"], R"({"name":"release-market"})");
  EXPECT_EQ(release["commit_sha"], rev("release"));

  EXPECT_EQ(value_of(fetch({url_, std::nullopt, "market/m.json"}))["content"], R"({"name":"custom"})");
  // Links are followed as long as their target lies within the clone.
  EXPECT_EQ(value_of(fetch({url_, std::nullopt, "links/inside.json"}))["content"], R"({"name":"custom"})");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(MarketplaceGit, RefusedPathsNeverReachGit) {
  // Two dots are refused anywhere in the path, even within a name such as x..y.json.
  for (const char* p : {"plugins/../marketplace.json", "x..y.json", "/etc/passwd", ".."}) {
    EXPECT_EQ(error_of(fetch({url_, std::nullopt, std::string(p)})), std::string("path 非法: ") + p);
  }
  // Git would read a URL that starts with a dash as an option, and this option names a program to
  // run. The missing file below shows that the command was not executed.
  EXPECT_EQ(error_of(fetch({"--upload-pack=touch " + (tmp_ / "pwned").string(), std::nullopt, std::nullopt})),
            "git_url 非法: --upload-pack=touch " + (tmp_ / "pwned").string());
  EXPECT_FALSE(stdfs::exists(tmp_ / "pwned"));
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(MarketplaceGit, CloneAndReadFailures) {
  auto unknown = error_of(fetch({url_, "nope", std::nullopt}));
  // Searching backwards from position 0 tests for a prefix. The rest is git's own wording, so just
  // the branch name is looked for in it.
  EXPECT_EQ(unknown.rfind("git clone 失败（exit 128）：", 0), 0u) << unknown;
  EXPECT_NE(unknown.find("nope"), std::string::npos) << unknown;
  EXPECT_TRUE(temp_is_empty());

  EXPECT_EQ(error_of(fetch({url_, "release", "missing.json"})),
            "读 missing.json 失败: No such file or directory (os error 2)");
  EXPECT_EQ(error_of(fetch({url_, std::nullopt, "market"})), "读 market 失败: Is a directory (os error 21)");
  // The target exists, so this is a refusal and not a file that could not be found.
  EXPECT_EQ(error_of(fetch({url_, std::nullopt, "links/escape.json"})),
            "读 links/escape.json 失败: 清单路径指向仓库之外");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(MarketplaceGit, ManifestSizeLimit) {
  GitFetchLimits small;
  // The lowered limit spares the test a huge file. The message names 10MB all the same, because
  // that part of the text is fixed.
  small.max_manifest_bytes = 1000;
  EXPECT_EQ(value_of(fetch({url_, std::nullopt, "sized/exact.json"}, small))["content"], std::string(1000, 'x'));
  EXPECT_EQ(error_of(fetch({url_, std::nullopt, "sized/over.json"}, small)),
            "marketplace.json 超过 10MB: sized/over.json");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(MarketplaceGit, RemoteAskingForAPasswordFailsAtOnce) {
  // Basic authentication would make git ask for a user name. The error has to show that prompting
  // is switched off, since a prompt would have nobody to answer it.
  HttpServer server([](const std::string&) {
    return HttpReply{401, "Unauthorized", {{"WWW-Authenticate", "Basic realm=\"market\""}}, "", {}, HttpReply::Length};
  });
  auto err = error_of(fetch({server.url("/private.git"), std::nullopt, std::nullopt}));
  EXPECT_EQ(err.rfind("git clone 失败（exit 128）：", 0), 0u) << err;
  EXPECT_NE(err.find("terminal prompts disabled"), std::string::npos) << err;
}

class FakeGit : public MarketplaceGit {
 protected:
  // A git on PATH that logs its arguments and environment, then acts by `script`.
  void install(const std::string& script) {
    // The empty loop leaves the last argument in $last, which for a clone is the target folder.
    // The dash in the GIT_ASKPASS expansion tells an empty variable, logged as [], from a missing
    // one, logged as [unset].
    write_script(tmp_ / "fakebin/git", "LOG='" + (tmp_ / "git.log").string() +
                                           "'\n"
                                           "printf '%s|' \"$@\" >> \"$LOG\"; echo \"PROMPT=$GIT_TERMINAL_PROMPT "
                                           "ASKPASS=[${GIT_ASKPASS-unset}]\" >> \"$LOG\"\n"
                                           "for last; do :; done\n" +
                                           script);
  }
  // The base class has already built its repositories when this member is set, so that work is
  // done by the real git.
  EnvGuard path_{"PATH", (tmp_ / "fakebin").string() + ":/usr/bin:/bin"};
};

TEST_F(FakeGit, ArgumentsEnvironmentAndAFailingRevParse) {
  // The clone succeeds with a manifest of two bytes, and then the lookup of the commit fails.
  install(
      "case \"$1\" in\n"
      "  clone) mkdir -p \"$last/.kelvro-plugin\" && printf '{}' > \"$last/.kelvro-plugin/marketplace.json\" ;;\n"
      "  rev-parse) echo 'fatal: not a repo' >&2; exit 1 ;;\n"
      "esac\n");
  auto v = value_of(fetch({"https://example.invalid/m.git", "release", std::nullopt}));
  // A commit id that cannot be found becomes null; the manifest is still delivered.
  EXPECT_EQ(v.dump(), R"({"content":"{}","commit_sha":null})");
  auto log = read_file(tmp_ / "git.log");
  // Each argument is followed by a bar in the log. The folder's name carries the process id and a
  // number, and the clone runs with prompts off and an empty askpass. For rev-parse the
  // environment is left open.
  std::regex expected(
      "clone\\|--depth\\|1\\|--single-branch\\|--branch\\|release\\|https://example\\.invalid/m\\.git\\|" +
      temp_.string() + "/yq-marketplace-" + std::to_string(::getpid()) +
      "-[0-9]+\\|PROMPT=0 ASKPASS=\\[\\]\nrev-parse\\|HEAD\\|PROMPT=.* ASKPASS=.*\n");
  EXPECT_TRUE(std::regex_match(log, expected)) << log;
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(FakeGit, CloneTimeLimit) {
  // The folder is created before the stall, so there is something to clean up once the time is
  // over.
  install("mkdir -p \"$last\"; exec sleep 30\n");
  GitFetchLimits quick;
  // The text expected below says 30s whatever limit is in force.
  quick.clone = std::chrono::milliseconds(300);
  EXPECT_EQ(error_of(fetch({url_, std::nullopt, std::nullopt}, quick)), "git clone 超时（30s）");
  EXPECT_TRUE(temp_is_empty()) << "the clone folder was removed after the kill";
}

TEST_F(MarketplaceGit, WithoutGit) {
  // The fixture has already used git by now, so it can be hidden for the rest of the test.
  EnvGuard path("PATH", (tmp_ / "no-git-here").string());
  // For the check a missing git is an ordinary answer, false, while a fetch reports it as an
  // error.
  EXPECT_FALSE(run_on_runtime(check_git()));
  EXPECT_EQ(error_of(fetch({url_, std::nullopt, std::nullopt})),
            "spawn git 失败（可能未装）: No such file or directory (os error 2)");
  EXPECT_TRUE(temp_is_empty());
}

TEST_F(MarketplaceGit, ThroughTheCommands) {
  HostHarness host;
  // git is installed here; with a limit of the test's own, independent of the machine's load.
  EXPECT_TRUE(run_on_runtime(check_git(std::chrono::seconds(60))));
  auto check = host.call("marketplace_check_git");
  EXPECT_TRUE(check.ok);
  EXPECT_TRUE(check.value.is_boolean());
  // The record as an array of its three fields.
  auto a = host.call("marketplace_git_fetch", ojson{{"args", ojson::array({url_, "release", nullptr})}});
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value["content"], R"({"name":"release-market"})");
  // Through the command, clones go to the tmp folder under the host's root.
  EXPECT_TRUE(stdfs::is_empty(host.root() / "tmp"));
  auto missing = host.call("marketplace_git_fetch", ojson{{"args", {{"git_ref", "main"}}}});
  EXPECT_EQ(missing.error, "invalid args `args` for command `marketplace_git_fetch`: missing field `git_url`");
  auto wrong = host.call("marketplace_git_fetch", ojson{{"args", {{"git_url", url_}, {"path", 3}}}});
  EXPECT_EQ(wrong.error,
            "invalid args `args` for command `marketplace_git_fetch`: invalid type: integer `3`, expected a string");
}

}  // namespace
}  // namespace kelvro::test
