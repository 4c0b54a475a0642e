// resolve_runtime_locations, check_uv_version, install_pip_packages and system_python_probe.
#include "host_harness.hpp"
#include "prov_fixtures.hpp"
#include "runtime/locations.hpp"
#include "runtime/runtime.hpp"
#include "system_python/system_python.hpp"

#include "kelvro/fw/runtime.hpp"

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>

namespace kelvro::test {
namespace {

// Lays out fake runtime folders on disk, made of small files and shell scripts, then runs the
// provisioning code against them and compares the JSON answers, error texts and streamed lines.
// Most tests go through the host harness by command name, while the version probes, the deny list
// and most system Python checks call the functions directly. The pip fixture builds on the
// locations fixture, so both share one harness and the same two runtime paths. Files and PATH have
// to be in place before the call under test. The key helper keeps iteration order, so comparing
// its result checks the order of fields as well as their names.
std::vector<std::string> keys(const ojson& o) {
  std::vector<std::string> k;
  for (auto it = o.begin(); it != o.end(); ++it) k.push_back(it.key());
  return k;
}

class RuntimeLocationsTest : public ::testing::Test {
 protected:
  stdfs::path data_runtime() const { return host_.local_data() / "runtime"; }
  stdfs::path res_runtime() const { return host_.root() / "resources/runtime"; }
  // Uses EXPECT because gtest's ASSERT macros need a function returning void. After a failed call
  // the test therefore carries on with whatever value came back, and the error text is in the
  // failure output.
  ojson resolve() {
    auto a = host_.call("resolve_runtime_locations");
    EXPECT_TRUE(a.ok) << a.error;
    return a.value;
  }
  ojson uv() {
    auto a = host_.call("check_uv_version");
    EXPECT_TRUE(a.ok) << a.error;
    return a.value;
  }
  // gtest builds a new fixture object for each test, so each test starts with its own harness.
  HostHarness host_;
};

// With neither runtime folder present, every runtime path is null but all eight keys are still
// there. The host script is found independently of the runtime.
TEST_F(RuntimeLocationsTest, NoRuntimeFolder) {
  write_file(host_.root() / "resources/python-host/main.py", "# host");
  auto loc = resolve();
  EXPECT_EQ(keys(loc), (std::vector<std::string>{"runtimeRoot", "pythonExe", "pythonHostMain", "pythonPackagesBase",
                                                 "pythonPackagesExtra", "uvBinary", "uvxBinary", "candidatesTried"}));
  for (const char* k :
       {"runtimeRoot", "pythonExe", "pythonPackagesBase", "pythonPackagesExtra", "uvBinary", "uvxBinary"})
    EXPECT_TRUE(loc[k].is_null()) << k;
  EXPECT_EQ(loc["pythonHostMain"], (host_.root() / "resources/python-host/main.py").string());
  // The order matters: the local data folder is tried before the bundled resources.
  EXPECT_EQ(loc["candidatesTried"], ojson::array({data_runtime().string(), res_runtime().string()}));
  // Looking for the folder must not create it, or the next lookup would find an empty runtime
  // there and stop at it.
  EXPECT_FALSE(stdfs::exists(data_runtime()));
}

// The first runtime folder that exists is used alone, even when it is empty. The resources runtime
// here does hold an interpreter, yet pythonExe stays null because nothing is merged from the later
// candidate.
TEST_F(RuntimeLocationsTest, LocalDataWinsAndAnEmptyRuntimeGetsItsExtraFolder) {
  stdfs::create_directories(data_runtime());
  write_file(res_runtime() / "python/bin/python3", "");
  // Only the `_up_` copy of the host script exists here, so it is the one reported.
  write_file(host_.root() / "resources/_up_/python-host/main.py", "# fallback");
  auto loc = resolve();
  EXPECT_EQ(loc["runtimeRoot"], data_runtime().string());
  EXPECT_EQ(loc["pythonPackagesExtra"], (data_runtime() / "python-packages-extra").string());
  // Resolving has a side effect: the extra packages folder is created inside the chosen runtime,
  // whereas a missing base folder is merely reported as null.
  EXPECT_TRUE(stdfs::is_directory(data_runtime() / "python-packages-extra"));
  for (const char* k : {"pythonExe", "pythonPackagesBase", "uvBinary", "uvxBinary"}) EXPECT_TRUE(loc[k].is_null()) << k;
  EXPECT_EQ(loc["pythonHostMain"], (host_.root() / "resources/_up_/python-host/main.py").string());
  // Both candidates are listed although the first one already matched.
  EXPECT_EQ(loc["candidatesTried"].size(), 2u);
}

TEST_F(RuntimeLocationsTest, FullRuntime) {
  write_script(data_runtime() / "python/bin/python3", "echo py");
  write_script(data_runtime() / "bin/uv", "echo uv");
  write_script(data_runtime() / "bin/uvx", "echo uvx");
  stdfs::create_directories(data_runtime() / "python-packages-base");
  auto loc = resolve();
  EXPECT_EQ(loc["pythonExe"], (data_runtime() / "python/bin/python3").string());
  EXPECT_EQ(loc["pythonPackagesBase"], (data_runtime() / "python-packages-base").string());
  EXPECT_EQ(loc["uvBinary"], (data_runtime() / "bin/uv").string());
  EXPECT_EQ(loc["uvxBinary"], (data_runtime() / "bin/uvx").string());
  // No host script was written in this test, so a complete runtime does not by itself supply one.
  EXPECT_TRUE(loc["pythonHostMain"].is_null());
}

TEST_F(RuntimeLocationsTest, InterpreterSearch) {
  struct Case {
    const char* label;
    std::vector<std::string> files;  // below runtime/python
    // The empty string works as a marker here: the check below turns it into an expectation of
    // null, not of an empty path.
    std::string expected;            // relative to runtime/python, or "" for null
  };
  const std::vector<Case> cases = {
      {"direct bin/python3 wins without a listing", {"bin/python3", "cpython-3.12/bin/python3"}, "bin/python3"},
      {"a sub-folder's bin/python3", {"cpython-3.12/bin/python3"}, "cpython-3.12/bin/python3"},
      {"a plain file is passed over", {"README", "install/bin/python3"}, "install/bin/python3"},
      {"nothing usable", {"README", "lib/python3.12/os.py"}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // The harness outlives the loop, so the previous case's tree has to go. Otherwise the
    // `bin/python3` of the first case would win in all the later ones.
    stdfs::remove_all(data_runtime());
    for (const auto& f : c.files) write_file(data_runtime() / "python" / f, "");
    auto loc = resolve();
    if (c.expected.empty()) {
      EXPECT_TRUE(loc["pythonExe"].is_null());
    } else {
      EXPECT_EQ(loc["pythonExe"], (data_runtime() / "python" / c.expected).string());
    }
  }
}

// The version check differs from the location lookup: an existing runtime without uv does not end
// the search. The local data runtime is empty here, and the uv in the resources runtime is still
// found.
TEST_F(RuntimeLocationsTest, UvProbesWalkEveryCandidate) {
  stdfs::create_directories(data_runtime());
  write_script(res_runtime() / "bin/uv", "echo '  uv 0.5.1 (x86_64-unknown-linux-gnu)  '");
  write_script(res_runtime() / "bin/uvx", "echo 'uvx 0.5.1' >&2");  // stderr only: no version
  // Points PATH at a folder that was not created, so a uv installed on the machine cannot answer
  // instead.
  EnvGuard path("PATH", host_.root().string() + "/nothing-here");
  auto info = uv();
  // The blanks around the echoed version are trimmed. The raw string needs its `j` delimiter
  // because the version ends in a parenthesis followed by a quote, which would close a plain raw
  // string early.
  EXPECT_EQ(
      info.dump(),
      R"j({"uvAvailable":true,"uvVersion":"uv 0.5.1 (x86_64-unknown-linux-gnu)","uvxAvailable":false,"uvxVersion":null})j");
  EXPECT_TRUE(resolve()["uvBinary"].is_null()) << "the locations look at the first existing runtime folder only";
}

TEST_F(RuntimeLocationsTest, UvFromThePathWhenNoRuntimeHasIt) {
  write_script(host_.root() / "pathbin/uv", "echo uv 9.9.9");
  // Being present on PATH is not enough: a uvx that exits with 1 counts as unavailable.
  write_script(host_.root() / "pathbin/uvx", "exit 1");
  {
    // The guard sits in a block of its own so that it is gone before the second PATH value is set
    // below.
    EnvGuard path("PATH", (host_.root() / "pathbin").string());
    EXPECT_EQ(uv().dump(), R"({"uvAvailable":true,"uvVersion":"uv 9.9.9","uvxAvailable":false,"uvxVersion":null})");
  }
  EnvGuard path("PATH", host_.root().string() + "/empty");
  EXPECT_EQ(uv().dump(), R"({"uvAvailable":false,"uvVersion":null,"uvxAvailable":false,"uvxVersion":null})");
}

// A version needs a zero exit status and non-blank text on stdout within the limit. Every other
// outcome, including a program that does not exist, gives nullopt instead of an error.
TEST(ProbeVersion, Outcomes) {
  // The scripts answer at once; the limit only guards against a hang on a loaded machine.
  constexpr auto kGenerous = std::chrono::seconds(60);
  TempDir tmp;
  write_script(tmp / "ok", "printf 'tool 1.0\\n'");
  write_script(tmp / "stderr", "echo 'tool 1.0' >&2");
  write_script(tmp / "fails", "echo 'tool 1.0'; exit 1");
  // Prints only blanks, a newline and a tab, so nothing is left after trimming and the successful
  // exit does not help.
  write_script(tmp / "silent", "printf '  \\n\\t'");
  write_script(tmp / "hangs", "sleep 30");
  EXPECT_EQ(probe_version((tmp / "ok").string(), kGenerous), "tool 1.0");
  EXPECT_EQ(probe_version((tmp / "stderr").string(), kGenerous), std::nullopt);
  EXPECT_EQ(probe_version((tmp / "fails").string(), kGenerous), std::nullopt);
  EXPECT_EQ(probe_version((tmp / "silent").string(), kGenerous), std::nullopt);
  EXPECT_EQ(probe_version((tmp / "missing").string(), kGenerous), std::nullopt);
  // The script would sleep for 30 seconds, so the short limit is what ends this probe.
  EXPECT_EQ(probe_version((tmp / "hangs").string(), std::chrono::milliseconds(200)), std::nullopt);
}

// A runtime with a fake interpreter and a fake uv that records its arguments and environment,
// fails on the first index, prints on both streams (CRLF endings, a byte that is not UTF-8,
// a last line without a line end) and succeeds afterwards.
class PipInstall : public RuntimeLocationsTest {
 protected:
  PipInstall() {
    write_script(data_runtime() / "python/bin/python3", "exit 0");
    log_ = host_.root() / "uv.log";
    mode_ = host_.root() / "uv.mode";
    // The script reads this file on each run, so a test can change uv's behaviour without
    // rewriting the script. Only `always-fail` is compared for; any other content gives the
    // behaviour where just the first index fails.
    write_file(mode_, "fail-first");
    // Each run appends one argument per line, then the MDT line, then `--` as the end of the
    // record, so several runs can be told apart in one log. The index is found by remembering the
    // previous argument. Exit codes differ on purpose of the check: 2 in always-fail mode, 3 for
    // the first index.
    write_script(data_runtime() / "bin/uv",
                 "LOG='" + log_.string() +
                     "'\n"
                     "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$LOG\"; done\n"
                     "echo \"MDT=$MACOSX_DEPLOYMENT_TARGET\" >> \"$LOG\"\n"
                     "echo -- >> \"$LOG\"\n"
                     "idx=''; prev=''\n"
                     "for a in \"$@\"; do [ \"$prev\" = --index-url ] && idx=\"$a\"; prev=\"$a\"; done\n"
                     "mode=$(cat '" +
                     mode_.string() +
                     "')\n"
                     "if [ \"$mode\" = always-fail ]; then echo 'no luck' >&2; exit 2; fi\n"
                     "if [ \"$idx\" = '" +
                     std::string(PIP_INDEX_URLS[0]) +
                     "' ]; then echo 'index down' >&2; exit 3; fi\n"
                     "printf 'Resolved 1 package\\r\\n'\n"
                     "printf 'bad \\377 byte\\n' >&2\n"
                     "printf 'Installed requests'\n");
  }
  struct Outcome {
    fw::Answer answer;
    std::vector<std::string> lines;
  };
  // Runs the command with a fresh channel and collects what was sent on it. The channel's id is
  // stored in `ch` while the arguments are built, so it is known once the call has returned. Each
  // message must hold exactly `type` and `line`, in that order.
  Outcome install(const ojson& packages) {
    std::uint64_t ch = 0;
    auto a = host_.call("install_pip_packages", ojson{{"packages", packages}, {"onEvent", host_.new_channel(&ch)}});
    Outcome o{a, {}};
    for (const auto& m : host_.page()->messages(ch)) {
      EXPECT_EQ(keys(m), (std::vector<std::string>{"type", "line"}));
      EXPECT_EQ(m["type"], "output");
      o.lines.push_back(m["line"].get<std::string>());
    }
    return o;
  }
  // The command line as shown to the user: it says plain `uv`, not the path of the embedded
  // binary, and joins the requirements with spaces. `k` counts from 0.
  std::string uv_line(int k, const std::vector<std::string>& reqs) const {
    std::string s = "> uv pip install --target " + (data_runtime() / "python-packages-extra").string() + " --python " +
                    (data_runtime() / "python/bin/python3").string() + " --index-url " + std::string(PIP_INDEX_URLS[k]);
    for (const auto& r : reqs) s += " " + r;
    return s;
  }
  // The label counts from 1 while `k` counts from 0, so `attempt(0)` begins with `[源 1/3]`. The
  // total of 3 is written out and has to agree with the number of index URLs.
  std::string attempt(int k) const { return "[源 " + std::to_string(k + 1) + "/3] " + std::string(PIP_INDEX_URLS[k]); }
  stdfs::path log_, mode_;
};

// A denied package is dropped with a notice and the rest is still installed. The ten lines are one
// notice, four for the failed first index (label, command, uv's output, failure), two to start the
// second, and three of uv's output.
TEST_F(PipInstall, FallsBackToTheNextIndexAndReportsEveryLine) {
  auto o = install(ojson::array({"typing", "requests>=2"}));
  ASSERT_TRUE(o.answer.ok) << o.answer.error;
  EXPECT_TRUE(o.answer.value.is_null());
  // An ASSERT, because the lines are indexed directly below and a shorter list would be read out
  // of bounds.
  ASSERT_EQ(o.lines.size(), 10u) << ::testing::PrintToString(o.lines);
  EXPECT_EQ(o.lines[0], "⚠️ 拒装 stdlib-shadow 包(Python 3.10+ 已内置/已废弃):typing");
  EXPECT_EQ(o.lines[1], attempt(0));
  EXPECT_EQ(o.lines[2], uv_line(0, {"requests>=2"}));
  EXPECT_EQ(o.lines[3], "index down");
  EXPECT_EQ(o.lines[4], "[源 1/3] 失败 (退出码 3),切下一个源");
  EXPECT_EQ(o.lines[5], attempt(1));
  EXPECT_EQ(o.lines[6], uv_line(1, {"requests>=2"}));
  // The two streams interleave as they arrive.
  std::vector<std::string> tail(o.lines.begin() + 7, o.lines.end());
  std::sort(tail.begin(), tail.end());
  // Sorted by byte value, capitals come before `bad`. The carriage return is gone, the 0xFF byte
  // has become U+FFFD (EF BF BD), and the last line is reported although no newline ended it.
  EXPECT_EQ(tail, (std::vector<std::string>{"Installed requests", "Resolved 1 package", "bad \xEF\xBF\xBD byte"}));

  // uv saw exactly these arguments and the deployment target.
  auto log = read_file(log_);
  auto expected_args = [&](int k) {
    return "pip\ninstall\n--target\n" + (data_runtime() / "python-packages-extra").string() + "\n--python\n" +
           (data_runtime() / "python/bin/python3").string() + "\n--index-url\n" + std::string(PIP_INDEX_URLS[k]) +
           "\nrequests>=2\nMDT=11.0\n--\n";
  };
  // Exactly two records: the third index is not tried once the second has succeeded.
  EXPECT_EQ(log, expected_args(0) + expected_args(1));
}

// Three failing attempts give 4 + 4 + 3 lines. The last one has no notice about moving on, since
// no index is left, and its exit code goes into the final error instead.
TEST_F(PipInstall, AllIndexesFail) {
  write_file(mode_, "always-fail");
  auto o = install(ojson::array({"requests"}));
  EXPECT_EQ(o.answer.error, "所有 pip 源都失败,最后退出码 2");
  EXPECT_EQ(o.lines, (std::vector<std::string>{
                         attempt(0), uv_line(0, {"requests"}), "no luck", "[源 1/3] 失败 (退出码 2),切下一个源",
                         attempt(1), uv_line(1, {"requests"}), "no luck", "[源 2/3] 失败 (退出码 2),切下一个源",
                         attempt(2), uv_line(2, {"requests"}), "no luck"}));
}

TEST_F(PipInstall, RefusalsAndMissingPieces) {
  auto empty = install(ojson::array());
  EXPECT_EQ(empty.answer.error, "packages 不能为空");

  // Names are matched without regard to case, version or extras, but the messages repeat each
  // requirement as it was given.
  auto denied = install(ojson::array({"Typing==3.7", "dataclasses[extra]", "pathlib"}));
  EXPECT_EQ(denied.answer.error, "所有请求的包都被 deny-list 拦截:Typing==3.7, dataclasses[extra], pathlib");
  EXPECT_EQ(denied.lines, (std::vector<std::string>{"⚠️ 拒装 stdlib-shadow 包(Python 3.10+ "
                                                    "已内置/已废弃):Typing==3.7, dataclasses[extra], pathlib"}));
  // The fake uv creates the log with its first append, so a missing file shows that it did not
  // run.
  EXPECT_FALSE(stdfs::exists(log_)) << "uv never started";

  // A uv on the PATH does not stand in for the runtime's own.
  write_script(host_.root() / "pathbin/uv", "exit 0");
  EnvGuard path("PATH", (host_.root() / "pathbin").string() + ":/usr/bin:/bin");
  stdfs::remove(data_runtime() / "bin/uv");
  EXPECT_EQ(install(ojson::array({"requests"})).answer.error, "找不到内嵌 uv(检查 RuntimeLocations.uvBinary)");
  // Puts uv back so that the interpreter is the only piece missing in the next call.
  write_script(data_runtime() / "bin/uv", "exit 0");
  stdfs::remove_all(data_runtime() / "python");
  EXPECT_EQ(install(ojson::array({"requests"})).answer.error, "找不到内嵌 Python");

  // A bare string is not taken as a list of one; the call is refused with an error naming both the
  // argument and the command.
  auto bad = host_.call("install_pip_packages", ojson{{"packages", "requests"}, {"onEvent", host_.new_channel()}});
  EXPECT_EQ(bad.error,
            "invalid args `packages` for command `install_pip_packages`: invalid type: string \"requests\", expected a "
            "sequence");
}

// Only the name in front of any version, extras, marker or blank is compared, ignoring case:
// `typing ; python_version<'3'` is judged as `typing`.
TEST(DenyList, NamePart) {
  for (const char* r : {"typing", "TYPING", "typing>=3", "typing ; python_version<'3'", "dataclasses[x]", "enum34~=1.1",
                        "secrets\t", "contextvars!=2", "ipaddress<2", "pathlib2"})
    EXPECT_TRUE(is_stdlib_shadow_package(r)) << r;
  // The whole name has to match, not a prefix. Hyphens and underscores belong to the name, so
  // `typing-extensions` is not cut down to `typing`, and `pathlib3` passes although `pathlib2` is
  // denied.
  for (const char* r : {"typing-extensions", "pathlib3", "requests", "typing_extensions>=4", "dataclasses-json"})
    EXPECT_FALSE(is_stdlib_shadow_package(r)) << r;
}

class SystemPython : public ::testing::Test {
 protected:
  // Generous: the scripts answer at once, but a loaded machine may start them slowly.
  ojson probe(std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    // PATH holds just the test's folder for the whole run, which keeps the machine's own
    // interpreters out of the result.
    EnvGuard path("PATH", bin_.string());
    return run_on_runtime(probe_system_python(limit));
  }
  TempDir tmp_;
  // Initialised from `tmp_`, so it must stay declared after it. This only forms the path; the
  // folder is created by the tests.
  stdfs::path bin_ = tmp_ / "bin";
};

// The steps build on each other in the same folder: `python` stays in place from the second step
// on, while `python3` is rewritten to see when it is preferred and when the search falls through
// to `python`.
TEST_F(SystemPython, NamesInTurn) {
  stdfs::create_directories(bin_);
  EXPECT_EQ(probe().dump(), R"({"found":false,"version":null,"executable":null})");

  write_script(bin_ / "python", "echo 'Python 3.11.2'");
  EXPECT_EQ(probe().dump(), R"({"found":true,"version":"Python 3.11.2","executable":"python"})");

  write_script(bin_ / "python3", "echo 'Python 3.12.0'; exit 1");
  EXPECT_EQ(probe()["executable"], "python") << "a failing python3 is passed over";

  // Unlike `probe_version`, this probe accepts a version printed on stderr. It also reports a
  // Python 2 as found, leaving any judgement of the version to the caller.
  write_script(bin_ / "python3", "echo 'Python 2.7.18' >&2");
  EXPECT_EQ(probe().dump(), R"({"found":true,"version":"Python 2.7.18","executable":"python3"})");

  write_script(bin_ / "python3", "exec sleep 30");
  EXPECT_EQ(probe(std::chrono::milliseconds(300))["executable"], "python")
      << "a hanging python3 is killed and passed over";
}

TEST(SystemPythonOfTheMachine, IsFound) {
  // python3 is installed here; the limit is the test's own, so a loaded machine does not matter.
  ojson found = run_on_runtime(probe_system_python(std::chrono::seconds(60)));
  EXPECT_EQ(found["found"], true) << found.dump();
  EXPECT_EQ(found["executable"], "python3");
  // `rfind` with position 0 can match only at the start, so this is a prefix test that holds for
  // any Python 3 release.
  EXPECT_EQ(found["version"].get<std::string>().rfind("Python 3", 0), 0u) << found.dump();
}

TEST_F(SystemPython, ThroughTheCommand) {
  write_script(bin_ / "python3", "echo 'Python 3.12.0'");
  // Set before the harness is built, so PATH is already in place when the host starts and stays so
  // until the host is destroyed.
  EnvGuard path("PATH", bin_.string());
  HostHarness host;
  auto a = host.call("system_python_probe");
  ASSERT_TRUE(a.ok);
  EXPECT_EQ(a.value.dump(), R"({"found":true,"version":"Python 3.12.0","executable":"python3"})");
}

}  // namespace
}  // namespace kelvro::test
