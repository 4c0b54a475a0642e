// The desktop-facing services in-process: OS information, the opener and its scope, dialogs
// from the headless queue widening the file scope, notifications (recorded, and over a private
// D-Bus), window events through the event service, drag and drop, and the window state.
#include "desktop_test_util.hpp"
#include "headless_commands.hpp"

#include <gtest/gtest.h>

#include <sys/utsname.h>
#include <fstream>

using kelvro::fw::Answer;
using kelvro::fw::ojson;
using kelvro::test::EnvGuard;
using kelvro::test::FakeLauncher;
using kelvro::test::HostHarness;
using kelvro::test::PrivateBus;
using kelvro::test::TempDir;
namespace stdfs = std::filesystem;

namespace {

// The host as kelvro-headless builds it: headless options, the virtual window and the
// headless-only commands in front of the dispatcher.
struct Headless {
  // The options are completed by a static function because h is built from them in the initializer
  // list, before any member exists.
  explicit Headless(std::map<std::string, std::string> options = {}) : h(with_headless(std::move(options))) {}
  static std::map<std::string, std::string> with_headless(std::map<std::string, std::string> o) {
    // This overwrites a "headless" entry passed by the caller, so a host built through this type
    // cannot end up with another value.
    o["headless"] = "1";
    return o;
  }
  // This is separate from the constructor so a test can first put files such as a saved window
  // state in the config directory. The window state tests rely on that order: construct, write the
  // file, install, then query.
  void install() { kelvro::install_headless_commands(h.app(), kelvro::HeadlessFlags{}); }
  HostHarness h;
};

// Runs a command that is expected to succeed and hands back the whole answer. It uses EXPECT
// because the ASSERT macros need a void function, so after a failure the test goes on with the
// failed answer and its later checks report as well.
Answer ok(HostHarness& h, const std::string& cmd, ojson args = ojson::object()) {
  auto a = h.call(cmd, std::move(args));
  EXPECT_TRUE(a.ok) << cmd << ": " << a.error;
  return a;
}

// Creates the missing parent folders first, since ofstream does not. The stream is a temporary
// that closes at the end of its statement, so the text is in the file when the function returns.
// An existing file is truncated.
void write_file(const stdfs::path& p, const std::string& text) {
  stdfs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// A file that cannot be opened reads as an empty string, so a comparison with the expected text
// fails instead of throwing.
std::string read_file(const stdfs::path& p) {
  std::ifstream f(p);
  return std::string(std::istreambuf_iterator<char>(f), {});
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// OS information

TEST(OsService, FixedValuesOfLinux) {
  HostHarness h;
  struct utsname u {};
  ASSERT_EQ(::uname(&u), 0);
  EXPECT_EQ(ok(h, "plugin:os|platform").value, "linux");
  EXPECT_EQ(ok(h, "plugin:os|os_type").value, "linux");
  EXPECT_EQ(ok(h, "plugin:os|family").value, "unix");
  EXPECT_EQ(ok(h, "plugin:os|exe_extension").value, "");
  // The exact spelling is pinned only for x86_64. On other machines the test asks just for a
  // non-empty string, because the name reported there need not equal the one from uname.
  if (std::string(u.machine) == "x86_64")
    EXPECT_EQ(ok(h, "plugin:os|arch").value, "x86_64");
  else
    EXPECT_FALSE(ok(h, "plugin:os|arch").value.get<std::string>().empty());
}

TEST(OsService, VersionFromOsReleaseElseKernel) {
  TempDir t;
  // VERSION_ID is quoted here while the expected answer is the bare 12, so the parser has to strip
  // the quotes. It must also not take the value from the NAME or ID lines.
  write_file(t / "os-release", "NAME=\"Debian GNU/Linux\"\nVERSION_ID=\"12\"\nID=debian\n");
  {
    HostHarness h({{"os-release-file", (t / "os-release").string()}});
    EXPECT_EQ(ok(h, "plugin:os|version").value, "12");
  }
  {
    // With the file missing, the version falls back to the kernel release, which the test reads
    // from uname itself.
    HostHarness h({{"os-release-file", (t / "missing").string()}});
    struct utsname u {};
    ASSERT_EQ(::uname(&u), 0);
    EXPECT_EQ(ok(h, "plugin:os|version").value, std::string(u.release));
  }
}

TEST(OsService, LocaleInBcp47FormFollowingThePosixOrder) {
  HostHarness h;
  // An empty optional removes the variable from the environment, while an empty string sets it to
  // nothing. The two are different inputs, and the last case depends on the difference.
  struct Case {
    std::optional<std::string> lc_all, lc_messages, lang;
    ojson expected;
  };
  // The codeset after the dot and the modifier after the at sign are dropped and the underscore
  // becomes a hyphen, so zh_CN.UTF-8 gives zh-CN. C, POSIX and no variable at all give null.
  // LC_ALL and LC_MESSAGES each win over LANG, but an empty LC_ALL counts as unset, which is why
  // the last case answers zh-TW from LANG.
  const Case cases[] = {
      {std::nullopt, std::nullopt, "zh_CN.UTF-8", "zh-CN"},
      {std::nullopt, std::nullopt, "en_US@euro", "en-US"},
      {std::nullopt, std::nullopt, "de", "de"},
      {std::nullopt, std::nullopt, "C.UTF-8", nullptr},
      {std::nullopt, std::nullopt, "POSIX", nullptr},
      {std::nullopt, std::nullopt, std::nullopt, nullptr},
      {"fr_FR.UTF-8", std::nullopt, "zh_CN.UTF-8", "fr-FR"},
      {std::nullopt, "ja_JP.UTF-8", "zh_CN.UTF-8", "ja-JP"},
      {"", std::nullopt, "zh_TW.UTF-8", "zh-TW"},
  };
  for (const auto& c : cases) {
    // The guard lives for one round, so each case starts from the original environment. The host
    // is shared by all the cases, so the locale has to be read at the time of the call and not
    // once at startup.
    EnvGuard env{{"LC_ALL", c.lc_all}, {"LC_MESSAGES", c.lc_messages}, {"LANG", c.lang}};
    EXPECT_EQ(ok(h, "plugin:os|locale").value, c.expected) << c.lang.value_or("(no LANG)");
  }
}

// ---------------------------------------------------------------------------------------------
// Opener

TEST(OpenerService, AddressesOutsideTheScopeAreRefusedBeforeAnythingRuns) {
  HostHarness h;
  TempDir t;
  // The record file comes into being only when the fake script runs, so its absence at the end
  // shows that no launcher was started.
  FakeLauncher launcher(t, "xdg-open");
  for (std::string url : {"file:///etc/passwd", "javascript:alert(1)", "ftp://example.com/x", "data:text/html,x",
                          "https://", "http:example.com", "https://example.com/a b", "https://example.com/\nx",
                          "relative/path", "", "//example.com", "smb://server/share"}) {
    auto a = h.call("plugin:opener|open_url", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_NE(a.error.find("not allowed by the scope"), std::string::npos) << a.error;
  }
  // A number in place of the address must fail too. Only the failure is checked here, since a
  // wrong argument type need not produce the scope message.
  auto a = h.call("plugin:opener|open_url", {{"url", 42}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(stdfs::exists(launcher.record())) << "a refused address started the launcher";
}

// Addresses full of shell syntax have to reach the program as plain text. The fake launcher
// records the argument count and then the arguments, so the expected record is "1" followed by the
// address. If a shell evaluated the address, the touch command inside it would create the file
// pwned.
TEST(OpenerService, AllowedAddressIsTheLaunchersOneArgument) {
  HostHarness h;
  TempDir t;
  struct Case {
    std::string url, expected;
  };
  const Case cases[] = {
      {"https://example.com/path?q=1&r=$(touch${IFS}" + (t / "pwned").string() + ")#frag",
       "https://example.com/path?q=1&r=$(touch${IFS}" + (t / "pwned").string() + ")#frag"},
      {"https://example.com/`touch${IFS}" + (t / "pwned").string() + "`",
       "https://example.com/`touch${IFS}" + (t / "pwned").string() + "`"},
      {"http://127.0.0.1:8080/x;y|z", "http://127.0.0.1:8080/x;y|z"},
      {"mailto:someone@example.com?subject=%E4%BD%A0%E5%A5%BD",
       "mailto:someone@example.com?subject=%E4%BD%A0%E5%A5%BD"},
      {"tel:+8610-1234-5678", "tel:+8610-1234-5678"},
      {"HTTPS://Example.com/Case", "https://Example.com/Case"},
  };
  for (const auto& c : cases) {
    // The script appends to its record, so each case gets a fresh directory. With a shared one,
    // the lines of earlier addresses would come first and the comparison would fail.
    TempDir rec;
    FakeLauncher launcher(rec, "xdg-open");
    auto a = h.call("plugin:opener|open_url", {{"url", c.url}});
    ASSERT_TRUE(a.ok) << c.url << ": " << a.error;
    EXPECT_EQ(a.value, nullptr);
    // The launcher runs as a separate process, so its record may appear after the answer. The 20
    // seconds are an upper limit; the call returns as soon as the record is complete.
    EXPECT_EQ(launcher.lines(std::chrono::seconds(20)), (std::vector<std::string>{"1", c.expected}));
  }
  EXPECT_FALSE(stdfs::exists(t / "pwned"));
}

TEST(OpenerService, OpeningWithAChosenProgramIsRefused) {
  HostHarness h;
  TempDir t;
  FakeLauncher launcher(t, "xdg-open");
  // The address alone would pass the scope, so the refusal comes from the "with" argument.
  auto a = h.call("plugin:opener|open_url", {{"url", "https://example.com"}, {"with", "/bin/sh"}});
  EXPECT_FALSE(a.ok);
  EXPECT_FALSE(stdfs::exists(launcher.record()));
}

TEST(OpenerService, MissingLauncherIsAnError) {
  HostHarness h;
  TempDir t;
  // The search path is reduced to one empty directory, so the launcher cannot be found even on a
  // machine that has it installed. The error has to name the program so the user can tell what to
  // install.
  EnvGuard env{{"PATH", t.path().string()}};
  auto a = h.call("plugin:opener|open_url", {{"url", "https://example.com"}});
  EXPECT_FALSE(a.ok);
  EXPECT_NE(a.error.find("xdg-open"), std::string::npos) << a.error;
}

TEST(OpenerService, RevealAsksTheFileManagerOverDBus) {
  // The bus comes before the host because its constructor points DBUS_SESSION_BUS_ADDRESS at the
  // private daemon. It is also destroyed last, after the host that talks to it.
  PrivateBus bus(false);
  HostHarness h;
  TempDir t;
  // The launcher is the fallback for revealing a file. It is present here only to show, by its
  // missing record, that the fallback was not used.
  FakeLauncher launcher(t, "xdg-open");
  // The name holds non-ASCII characters, spaces and an ampersand, so it survives only if the path
  // is properly encoded as a file URI. The test decodes the URI again and compares the result with
  // the original path.
  auto file = t / "报告 & notes.txt";
  write_file(file, "x");
  ok(h, "plugin:opener|reveal_item_in_dir", {{"path", file.string()}});
  auto calls = bus.wait_calls("ShowItems", 1);
  ASSERT_EQ(calls.size(), 1u);
  const gchar** uris = nullptr;
  const gchar* startup = nullptr;
  // The format ^a&s allocates the array but borrows its strings from the variant, and &s borrows
  // as well. That is why only the array is freed below, and why the strings must not be used after
  // the bus has released the call.
  g_variant_get(calls[0].params, "(^a&s&s)", &uris, &startup);
  ASSERT_TRUE(uris && uris[0]);
  gchar* back = g_filename_from_uri(uris[0], nullptr, nullptr);
  EXPECT_EQ(std::string(back), file.string());
  g_free(back);
  g_free(uris);
  EXPECT_FALSE(stdfs::exists(launcher.record()));
}

TEST(OpenerService, RevealWithoutAFileManagerOpensTheFolder) {
  HostHarness h;
  TempDir t;
  // Both variables have to be changed: without an address, GLib still looks for a socket named bus
  // in XDG_RUNTIME_DIR. The temporary directory has none, so no session bus can be found.
  EnvGuard env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", t.path().string()}};
  FakeLauncher launcher(t, "xdg-open");
  auto file = t / "sub/a.txt";
  write_file(file, "x");
  ok(h, "plugin:opener|reveal_item_in_dir", {{"path", file.string()}});
  // The launcher receives the containing folder and not the file, since opening the file itself
  // would start whatever program handles it.
  EXPECT_EQ(launcher.lines(std::chrono::seconds(20)), (std::vector<std::string>{"1", (t / "sub").string()}));

  // A path that does not exist or is not absolute is an error, and does not fall back to opening
  // some folder.
  for (auto bad : {(t / "missing.txt").string(), std::string("relative.txt")}) {
    auto a = h.call("plugin:opener|reveal_item_in_dir", {{"path", bad}});
    EXPECT_FALSE(a.ok) << bad;
  }
}

// ---------------------------------------------------------------------------------------------
// Dialogs (headless queue)

TEST(DialogService, EmptyQueueAnswersCancelled) {
  Headless s;
  s.install();
  // An empty queue acts like a user who closes the dialog: the file dialogs answer null, with or
  // without "multiple", and the message box answers false. None of these is a failed call.
  EXPECT_EQ(ok(s.h, "plugin:dialog|open").value, nullptr);
  EXPECT_EQ(ok(s.h, "plugin:dialog|open", {{"multiple", true}}).value, nullptr);
  EXPECT_EQ(ok(s.h, "plugin:dialog|save").value, nullptr);
  EXPECT_EQ(ok(s.h, "plugin:dialog|message", {{"message", "确认退出登录?"}, {"buttons", "okCancel"}}).value, false);
}

TEST(DialogService, PickedFilesJoinTheFileScope) {
  Headless s;
  s.install();
  // The folder lies under the harness root but outside the initial file scope, which the checks
  // below confirm before anything is picked.
  auto outside = s.h.root() / "outside";
  auto a = outside / "a.txt", b = outside / "b.md", other = outside / "other.txt";
  write_file(a, "甲");
  write_file(b, "乙");
  write_file(other, "丙");
  // This is a reference to the live scope of the application, so the later checks see what the
  // dialogs have added.
  auto& scope = s.h.app().fs_scope();
  // The test stops here if the file is already allowed, because the checks after the pick would
  // then prove nothing.
  ASSERT_FALSE(scope.allows(a));
  EXPECT_FALSE(s.h.call("plugin:fs|read_text_file", {{"path", a.string()}}).ok);

  // The array is one queued answer, holding two paths for a single multiple-choice dialog. It does
  // not queue two dialogs.
  ok(s.h, "headless_dialog_push", {{"result", ojson::array({a.string(), b.string()})}});
  auto r = ok(s.h, "plugin:dialog|open",
              {{"multiple", true},
               {"filters", ojson::array({{{"name", "可索引文件"}, {"extensions", {"pdf", "docx", "txt", "md"}}}})}});
  EXPECT_EQ(r.value, ojson::array({a.string(), b.string()}));
  EXPECT_TRUE(scope.allows(a));
  EXPECT_TRUE(scope.allows(b));
  EXPECT_FALSE(scope.allows(other)) << "a picked file must not open its folder";
  auto text = s.h.call("plugin:fs|read_text_file", {{"path", a.string()}});
  ASSERT_TRUE(text.ok) << text.error;
  EXPECT_EQ(text.value, "甲");

  // A single pick answers one path; a queued single path for a multiple pick becomes a list.
  ok(s.h, "headless_dialog_push", {{"result", other.string()}});
  EXPECT_EQ(ok(s.h, "plugin:dialog|open").value, other.string());
  ok(s.h, "headless_dialog_push", {{"result", other.string()}});
  EXPECT_EQ(ok(s.h, "plugin:dialog|open", {{"multiple", true}}).value, ojson::array({other.string()}));

  // The requests are recorded with their options, for tests of the front end.
  auto reqs = ok(s.h, "headless_dialog_requests").value;
  // Three open dialogs have run by now. Only the first is examined, because it is the one that
  // carried the filters.
  ASSERT_GE(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["command"], "open");
  EXPECT_EQ(reqs[0]["options"]["filters"][0]["name"], "可索引文件");
}

TEST(DialogService, PickedFolderJoinsWithEverythingBelowIt) {
  Headless s;
  s.install();
  auto dir = s.h.root() / "workdir";
  write_file(dir / "deep/nested/file.txt", "x");
  // The sibling's path begins with the same characters as the picked folder, so a plain string
  // prefix test would wrongly let it in. The comparison has to respect whole path components.
  write_file(s.h.root() / "workdir-sibling/file.txt", "y");
  ok(s.h, "headless_dialog_push", {{"result", dir.string()}});
  EXPECT_EQ(ok(s.h, "plugin:dialog|open", {{"directory", true}, {"title", "选对话工作目录(创建后无法修改)"}}).value,
            dir.string());
  auto& scope = s.h.app().fs_scope();
  EXPECT_TRUE(scope.allows(dir));
  EXPECT_TRUE(scope.allows(dir / "deep/nested/file.txt"));
  // The grant covers the folder and not a snapshot of its contents, so a file created later is
  // allowed as well.
  EXPECT_TRUE(scope.allows(dir / "not-yet-there.txt"));
  EXPECT_FALSE(scope.allows(s.h.root() / "workdir-sibling/file.txt"));
  // This path starts inside the picked folder but leaves it through the double dot, so it has to
  // be resolved before it is compared.
  EXPECT_FALSE(scope.allows(dir / "../workdir-sibling/file.txt"));
}

TEST(DialogService, SavedPathJoinsTheScopeSoItCanBeWritten) {
  Headless s;
  s.install();
  auto target = s.h.root() / "exports/图片.png";
  // Only the folder is created. The target itself does not exist yet, as is usual for a save
  // dialog, and still has to be accepted into the scope.
  stdfs::create_directories(target.parent_path());
  ok(s.h, "headless_dialog_push", {{"result", target.string()}});
  EXPECT_EQ(ok(s.h, "plugin:dialog|save",
               {{"defaultPath", "图片.png"}, {"filters", ojson::array({{{"name", "图片"}, {"extensions", {"png"}}}})}})
                .value,
            target.string());
  EXPECT_TRUE(s.h.app().fs_scope().allows(target));
  // Saving one file grants that file alone, and a neighbour in the same folder stays closed.
  EXPECT_FALSE(s.h.app().fs_scope().allows(target.parent_path() / "other.png"));
  auto w = s.h.call("plugin:fs|write_text_file", {{"path", target.string()}, {"contents", "data"}});
  ASSERT_TRUE(w.ok) << w.error;
  EXPECT_EQ(read_file(target), "data");
}

TEST(DialogService, BadQueuedAnswersFailAndWidenNothing) {
  Headless s;
  s.install();
  auto& scope = s.h.app().fs_scope();
  struct Case {
    std::string command;
    ojson args, result;
  };
  // Each case queues an answer of the wrong shape for its dialog: a relative path, a number,
  // several paths for a single pick, a list with one non-string, and booleans and paths swapped
  // between save and message.
  const Case cases[] = {
      {"open", ojson::object(), "relative/path.txt"},
      {"open", ojson::object(), 42},
      {"open", ojson::object(), ojson::array({"/tmp/a", "/tmp/b"})},  // several for a single pick
      {"open", {{"multiple", true}}, ojson::array({"/tmp/a", 7})},
      {"save", ojson::object(), true},
      {"message", {{"message", "x"}}, "/tmp/a"},
  };
  for (const auto& c : cases) {
    // Queuing a bad answer succeeds. It is checked by the dialog that takes it off the queue,
    // because only that dialog knows which shape it needs.
    ok(s.h, "headless_dialog_push", {{"result", c.result}});
    auto a = s.h.call("plugin:dialog|" + c.command, c.args);
    EXPECT_FALSE(a.ok) << c.command << " " << c.result.dump();
  }
  // In the list holding /tmp/a and 7 the first element is a valid path. If paths were granted one
  // by one before the whole list was checked, /tmp/a would be allowed here although the dialog
  // failed.
  EXPECT_FALSE(scope.allows("/tmp/a"));
  EXPECT_FALSE(scope.allows("/tmp/b"));
}

TEST(DialogService, MessageBoxAnswersTheQueuedChoiceAndChecksItsArguments) {
  Headless s;
  s.install();
  // Answers are taken in the order they were queued, so the first message box gets true and the
  // second false.
  ok(s.h, "headless_dialog_push", {{"result", true}});
  ok(s.h, "headless_dialog_push", {{"result", false}});
  EXPECT_EQ(ok(s.h, "plugin:dialog|message", {{"message", "确认?"}, {"buttons", "okCancel"}}).value, true);
  EXPECT_EQ(ok(s.h, "plugin:dialog|message", {{"message", "确认?"}, {"kind", "warning"}}).value, false);
  // The queue is empty again at this point, and an empty queue alone would answer false without an
  // error. These failures therefore come from the argument checks: a missing message, an unknown
  // kind, an unknown button set and filters that are not a list.
  EXPECT_FALSE(s.h.call("plugin:dialog|message", ojson::object()).ok);
  EXPECT_FALSE(s.h.call("plugin:dialog|message", {{"message", "x"}, {"kind", "fatal"}}).ok);
  EXPECT_FALSE(s.h.call("plugin:dialog|message", {{"message", "x"}, {"buttons", "yesNoMaybe"}}).ok);
  EXPECT_FALSE(s.h.call("plugin:dialog|open", {{"filters", "pdf"}}).ok);
}

TEST(DialogService, WithoutAWindowHostDialogsFailClearly) {
  HostHarness h;  // not headless, no window
  auto a = h.call("plugin:dialog|open");
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "dialogs need the application window");
  // Without install_headless_commands the queue command is unknown to the dispatcher, so a host
  // with a real window does not offer a way to feed it answers.
  EXPECT_EQ(h.call("headless_dialog_push", {{"result", nullptr}}).error, "Command headless_dialog_push not found");
}

TEST(DialogService, QueueWorksThroughTheRealIpc) {
  // This repeats the essential steps against the separate headless program: refused read, queued
  // pick, allowed read. One process serves all the calls, so the widened scope and the recorded
  // notification have to persist between requests.
  kelvro::test::HeadlessProcess p(KELVRO_HEADLESS_BIN);
  auto file = p.root() / "picked.txt";
  write_file(file, "通过 IPC");
  EXPECT_FALSE(p.call("plugin:fs|read_text_file", {{"path", file.string()}}).ok);
  ASSERT_TRUE(p.call("headless_dialog_push", {{"result", file.string()}}).ok);
  auto a = p.call("plugin:dialog|open");
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_EQ(a.value, file.string());
  auto r = p.call("plugin:fs|read_text_file", {{"path", file.string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "通过 IPC");
  auto n = p.call("plugin:notification|notify", {{"title", "t"}, {"body", "b"}});
  ASSERT_TRUE(n.ok) << n.error;
  EXPECT_EQ(p.call("headless_notifications").value, ojson::array({{{"title", "t"}, {"body", "b"}}}));
}

// ---------------------------------------------------------------------------------------------
// Notifications

TEST(NotificationService, PermissionIsGranted) {
  HostHarness h;
  EXPECT_EQ(ok(h, "plugin:notification|is_permission_granted").value, true);
  EXPECT_EQ(ok(h, "plugin:notification|request_permission").value, "granted");
  EXPECT_EQ(ok(h, "plugin:notification|permission_state").value, "granted");
}

TEST(NotificationService, HeadlessRecordsEveryNotificationInOrder) {
  Headless s;
  s.install();
  ok(s.h, "plugin:notification|notify", {{"title", "云雀阁AI · 定时提醒"}, {"body", "喝水"}});
  // Here the fields are nested under "options", while notify takes them at the top level. A
  // missing body is recorded as an empty string.
  ok(s.h, "plugin:notification|show", {{"options", {{"title", "只有标题"}}}});
  // A notification without a title, or with a body that is not text, fails and leaves no record.
  // The list below therefore holds exactly the two valid ones.
  EXPECT_FALSE(s.h.call("plugin:notification|notify", {{"body", "no title"}}).ok);
  EXPECT_FALSE(s.h.call("plugin:notification|notify", {{"title", "t"}, {"body", 5}}).ok);
  EXPECT_EQ(ok(s.h, "headless_notifications").value, ojson::array({{{"title", "云雀阁AI · 定时提醒"}, {"body", "喝水"}},
                                                                   {{"title", "只有标题"}, {"body", ""}}}));
}

TEST(NotificationService, DesktopGetsTheNotificationOverDBus) {
  PrivateBus bus(/*body_markup=*/true);
  HostHarness h;
  ok(h, "plugin:notification|notify", {{"title", "通知"}, {"body", "<b>粗体</b> & 1 < 2"}});
  auto calls = bus.wait_calls("Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  const gchar *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
  // The variables start with values other than the expected ones, 1 against 0 here and 0 against
  // -1 for the timeout, so a field that was not read cannot pass by accident.
  guint32 replaces = 1;
  GVariantIter *actions = nullptr, *hints = nullptr;
  gint32 timeout = 0;
  // The strings are borrowed from the variant and need no freeing, but the two containers come
  // back as iterators that the caller owns and frees at the end.
  g_variant_get(calls[0].params, "(&su&s&s&sasa{sv}i)", &app, &replaces, &icon, &summary, &body, &actions, &hints,
                &timeout);
  EXPECT_STREQ(app, "云雀阁AI");
  // In the notification protocol, 0 here means a new notification that replaces none, and a
  // timeout of -1 leaves the display time to the server.
  EXPECT_EQ(replaces, 0u);
  EXPECT_STREQ(summary, "通知");
  // The server reads markup, so plain text is escaped.
  EXPECT_STREQ(body, "&lt;b&gt;粗体&lt;/b&gt; &amp; 1 &lt; 2");
  EXPECT_EQ(timeout, -1);
  g_variant_iter_free(actions);
  g_variant_iter_free(hints);
}

TEST(NotificationService, PlainTextServerGetsTheBodyUnchanged) {
  PrivateBus bus(/*body_markup=*/false);
  HostHarness h;
  // The show command is given title and body at the top level here, without an "options" object,
  // and accepts that form too.
  ok(h, "plugin:notification|show", {{"title", "t"}, {"body", "a < b & c"}});
  auto calls = bus.wait_calls("Notify", 1);
  ASSERT_EQ(calls.size(), 1u);
  const gchar* body = nullptr;
  // The body is child 4 of the Notify arguments, counted from zero: name, replaced id, icon,
  // summary, body. This server did not announce body-markup, so escaping would show up as literal
  // entities.
  g_variant_get_child(calls[0].params, 4, "&s", &body);
  EXPECT_STREQ(body, "a < b & c");
}

TEST(NotificationService, NoSessionBusIsAClearError) {
  TempDir t;
  // Both places where GLib looks for a session bus are closed off before the host is created, so
  // the test does not depend on the desktop it runs on.
  EnvGuard env{{"DBUS_SESSION_BUS_ADDRESS", std::nullopt}, {"XDG_RUNTIME_DIR", t.path().string()}};
  HostHarness h;
  auto a = h.call("plugin:notification|notify", {{"title", "t"}});
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "the notification could not be shown: no D-Bus session bus is running");
}

// ---------------------------------------------------------------------------------------------
// Events, window events, drag and drop

TEST(EventService, WindowEventsReachListenersUntilTheyUnlisten) {
  Headless s;
  s.install();
  std::uint64_t ch = 0;
  auto id = ok(s.h, "plugin:event|listen", {{"event", "kelvro://resize"}, {"handler", s.h.new_channel(&ch)}}).value;
  ASSERT_TRUE(id.is_number_unsigned());
  ok(s.h, "headless_window_set", {{"width", 1500}, {"height", 900}});
  ok(s.h, "headless_window_set", {{"x", 10}, {"y", 20}});             // a move: no resize event
  ok(s.h, "headless_window_set", {{"width", 100}, {"height", 100}});  // clamped to the minimum
  // Three changes were made but only two were resizes, so two messages are expected. The last one
  // carries 960 by 600, the size after clamping, and not the requested 100 by 100.
  auto msgs = s.h.page()->wait_count(ch, 2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0],
            (ojson{{"event", "kelvro://resize"}, {"id", id}, {"payload", {{"width", 1500}, {"height", 900}}}}));
  EXPECT_EQ(msgs[1]["payload"], (ojson{{"width", 960}, {"height", 600}}));

  // Unlistening needs the id that listen returned, together with the event name. The count must
  // stay at two although the window is resized once more.
  ok(s.h, "plugin:event|unlisten", {{"event", "kelvro://resize"}, {"eventId", id}});
  ok(s.h, "headless_window_set", {{"width", 1200}, {"height", 700}});
  ok(s.h, "plugin:window|is_maximized");  // one more round trip on the event loop
  EXPECT_EQ(s.h.page()->messages(ch).size(), 2u);
}

TEST(EventService, MaximizeReportsResizeAndStateAndMoveItsOwnEvent) {
  Headless s;
  s.install();
  std::uint64_t resize = 0, move = 0, state = 0;
  ok(s.h, "plugin:event|listen", {{"event", "kelvro://resize"}, {"handler", s.h.new_channel(&resize)}});
  ok(s.h, "plugin:event|listen", {{"event", "kelvro://move"}, {"handler", s.h.new_channel(&move)}});
  ok(s.h, "plugin:event|listen", {{"event", "kelvro://window-state"}, {"handler", s.h.new_channel(&state)}});
  // One toggle has to reach two listeners: the size changes and so does the maximized state. The
  // move listener gets its event only from the later position change, whose payload holds just x
  // and y.
  ok(s.h, "plugin:window|toggle_maximize");
  EXPECT_EQ(s.h.page()->wait_count(state, 1).at(0)["payload"]["maximized"], true);
  EXPECT_EQ(s.h.page()->wait_count(resize, 1).size(), 1u);
  EXPECT_EQ(ok(s.h, "plugin:window|is_maximized").value, true);
  ok(s.h, "headless_window_set", {{"x", 5}, {"y", 6}});
  EXPECT_EQ(s.h.page()->wait_count(move, 1).at(0)["payload"], (ojson{{"x", 5}, {"y", 6}}));
}

TEST(EventService, PageEmitsReachListenersOfTheirNameOnly) {
  Headless s;
  s.install();
  std::uint64_t a = 0, b = 0;
  ok(s.h, "plugin:event|listen", {{"event", "kelvro-app:ping"}, {"handler", s.h.new_channel(&a)}});
  ok(s.h, "plugin:event|listen", {{"event", "other"}, {"handler", s.h.new_channel(&b)}});
  ok(s.h, "plugin:event|emit", {{"event", "kelvro-app:ping"}, {"payload", {{"n", 1}}}});
  ok(s.h, "plugin:event|emit_to", {{"target", "main"}, {"event", "kelvro-app:ping"}, {"payload", 2}});
  // A target may be a plain label, as above, or an object with a kind and a label. No window is
  // called elsewhere, so this event is delivered to nobody and the listener ends with two
  // messages.
  ok(s.h, "plugin:event|emit_to",
     {{"target", {{"kind", "WebviewWindow"}, {"label", "elsewhere"}}}, {"event", "kelvro-app:ping"}});
  auto msgs = s.h.page()->wait_count(a, 2);
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[0]["payload"], (ojson{{"n", 1}}));
  EXPECT_EQ(msgs[1]["payload"], 2);
  EXPECT_TRUE(s.h.page()->messages(b).empty());

  // Event names are checked both when listening and when emitting: empty names, spaces, semicolons
  // and non-ASCII characters are refused.
  for (std::string bad : {"", "has space", "semi;colon", "点"}) {
    EXPECT_FALSE(s.h.call("plugin:event|listen", {{"event", bad}, {"handler", s.h.new_channel()}}).ok) << bad;
    EXPECT_FALSE(s.h.call("plugin:event|emit", {{"event", bad}}).ok) << bad;
  }
  EXPECT_FALSE(s.h.call("plugin:event|listen", {{"event", "x"}, {"handler", 5}}).ok);
  // The id is the text "1" and not a number, so the request is refused even though it looks like a
  // valid id.
  EXPECT_FALSE(s.h.call("plugin:event|unlisten", {{"event", "x"}, {"eventId", "1"}}).ok);
}

TEST(EventService, ListenersOfAPageThatIsGoneAreDropped) {
  Headless s;
  s.install();
  std::uint64_t ch = 0;
  ok(s.h, "plugin:event|listen", {{"event", "kelvro://resize"}, {"handler", s.h.new_channel(&ch)}});
  // With its page gone, the listener has to be dropped when the next event cannot be delivered.
  // The window command that caused the event must still succeed.
  s.h.page()->set_alive(false);
  auto w = s.h.call("headless_window_set", {{"width", 1400}, {"height", 900}});
  EXPECT_TRUE(w.ok) << w.error;
  s.h.page()->set_alive(true);
  // The width differs by one so that this is a real resize and would produce an event. The page is
  // reachable again, so an empty message list shows that the old listener was removed and not just
  // skipped.
  ok(s.h, "headless_window_set", {{"width", 1401}, {"height", 900}});
  ok(s.h, "plugin:window|is_maximized");
  EXPECT_TRUE(s.h.page()->messages(ch).empty());
}

TEST(DragDrop, EventsInOrderAndOnlyTheDropWidensTheScope) {
  Headless s;
  s.install();
  auto file = s.h.root() / "dropped/report.pdf";
  auto folder = s.h.root() / "dropped-folder";
  write_file(file, "%PDF");
  write_file(folder / "inner/notes.md", "# x");
  std::vector<std::string> paths = {file.string(), folder.string()};
  auto& scope = s.h.app().fs_scope();

  std::uint64_t ch = 0;
  ok(s.h, "plugin:event|listen", {{"event", "kelvro://drag-drop"}, {"handler", s.h.new_channel(&ch)}});
  ok(s.h, "headless_drag_drop", {{"type", "enter"}, {"paths", paths}, {"position", {{"x", 10}, {"y", 20}}}});
  ok(s.h, "headless_drag_drop", {{"type", "over"}, {"position", {{"x", 30}, {"y", 40}}}});
  // At this point files have been dragged over the window but not dropped, and the user may still
  // move away.
  EXPECT_FALSE(scope.allows(file)) << "hovering must not grant anything";
  ok(s.h, "headless_drag_drop", {{"type", "leave"}});
  // The second drag starts over with its own enter after the leave, and ends with the drop. Only
  // that last step may add the paths to the scope.
  ok(s.h, "headless_drag_drop", {{"type", "enter"}, {"paths", paths}, {"position", {{"x", 1}, {"y", 2}}}});
  ok(s.h, "headless_drag_drop", {{"type", "drop"}, {"paths", paths}, {"position", {{"x", 50}, {"y", 60}}}});
  auto msgs = s.h.page()->wait_count(ch, 5);
  ASSERT_EQ(msgs.size(), 5u);
  std::vector<std::string> types;
  for (auto& m : msgs) types.push_back(m["payload"]["type"].get<std::string>());
  EXPECT_EQ(types, (std::vector<std::string>{"enter", "over", "leave", "enter", "drop"}));
  EXPECT_EQ(msgs[0]["payload"], (ojson{{"type", "enter"}, {"paths", paths}, {"position", {{"x", 10}, {"y", 20}}}}));
  // An over event carries the position alone. The paths are sent with enter and drop.
  EXPECT_EQ(msgs[1]["payload"], (ojson{{"type", "over"}, {"position", {{"x", 30}, {"y", 40}}}}));
  EXPECT_EQ(msgs[4]["payload"]["paths"], ojson(paths));

  EXPECT_TRUE(scope.allows(file));
  // A dropped file grants itself and not its folder, while a dropped folder grants what lies below
  // it. This is the same rule as for picked files and folders.
  EXPECT_FALSE(scope.allows(file.parent_path() / "sibling.pdf"));
  EXPECT_TRUE(scope.allows(folder / "inner/notes.md"));
  auto r = s.h.call("plugin:fs|read_text_file", {{"path", (folder / "inner/notes.md").string()}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.value, "# x");
}

// ---------------------------------------------------------------------------------------------
// Window commands, webview, window state

TEST(WindowService, HidingOrReshapingTheWindowIsNotGranted) {
  Headless s;
  s.install();
  // The plain maximize is refused although toggling is granted below, so a page can flip the state
  // but not force it. The error has to say that the command is not allowed.
  for (std::string cmd : {"hide", "set_size", "set_position", "set_decorations", "set_fullscreen", "maximize",
                          "set_always_on_top", "set_title"}) {
    auto a = s.h.call("plugin:window|" + cmd, {{"value", true}});
    EXPECT_FALSE(a.ok) << cmd;
    EXPECT_NE(a.error.find("not allowed"), std::string::npos) << a.error;
  }
  ok(s.h, "plugin:window|show");
  ok(s.h, "plugin:window|minimize");
  ok(s.h, "plugin:window|internal_toggle_maximize");
  ok(s.h, "plugin:window|start_dragging");
  auto st = ok(s.h, "headless_window_state").value;
  // The window is still reported visible after being minimized, and the single toggle took it from
  // normal to maximized.
  EXPECT_EQ(st["visible"], true);
  EXPECT_EQ(st["maximized"], true);
  EXPECT_EQ(st["dragCount"], 1);
}

TEST(WebviewService, OneWebviewFillingTheWindow) {
  Headless s;
  s.install();
  EXPECT_EQ(ok(s.h, "plugin:webview|get_all_webviews").value,
            ojson::array({{{"label", "main"}, {"windowLabel", "main"}}}));
  EXPECT_EQ(ok(s.h, "plugin:webview|webview_position").value, (ojson{{"x", 0}, {"y", 0}}));
  // 1280 by 800 is the size of a window without a saved state, the same default that the bad state
  // files fall back to.
  EXPECT_EQ(ok(s.h, "plugin:webview|webview_size").value, (ojson{{"width", 1280}, {"height", 800}}));
}

TEST(WindowState, RestoresSizePositionAndStateButNeverVisibility) {
  Headless s;
  // The file has to exist before install, which is where the saved state gets applied. It claims
  // the window was visible, so the check on visibility below is a real one.
  write_file(s.h.config_dir() / ".window-state.json",
             R"({"main": {"width": 1100, "height": 700, "x": 100, "y": 80, "maximized": true,
                          "visible": true, "decorated": false, "fullscreen": false}})");
  s.install();
  auto st = ok(s.h, "headless_window_state").value;
  EXPECT_EQ(st["width"], 1100);
  EXPECT_EQ(st["height"], 700);
  EXPECT_EQ(st["x"], 100);
  EXPECT_EQ(st["y"], 80);
  EXPECT_EQ(st["maximized"], true);
  EXPECT_EQ(st["visible"], false) << "only the front end shows the window";
  EXPECT_EQ(ok(s.h, "plugin:window-state|filename").value, ".window-state.json");
  // Granted, but visibility is still left alone.
  ok(s.h, "plugin:window-state|restore_state", {{"label", "main"}, {"flags", 63}});
  EXPECT_EQ(ok(s.h, "headless_window_state").value["visible"], false);
}

TEST(WindowState, FollowsTheWindowAndWritesOnExit) {
  Headless s;
  s.install();
  auto file = s.h.config_dir() / ".window-state.json";
  ok(s.h, "plugin:window|show");
  ok(s.h, "headless_window_set", {{"x", 40}, {"y", 50}, {"width", 1000}, {"height", 650}});
  // While maximized the normal size is kept.
  ok(s.h, "plugin:window|toggle_maximize");
  // This size arrives while the window is maximized, so it must not replace 1000 by 650 as the
  // size to return to. The saved file is expected to hold the earlier size together with maximized
  // set to true.
  ok(s.h, "headless_window_set", {{"width", 1920}, {"height", 1080}});
  EXPECT_FALSE(stdfs::exists(file)) << "nothing is written before the exit";
  // The exit hooks are run by hand, since the test has no real shutdown, and they are what writes
  // the file.
  s.h.app().run_exit_hooks();
  auto doc = ojson::parse(read_file(file));
  EXPECT_EQ(doc["main"]["width"], 1000);
  EXPECT_EQ(doc["main"]["height"], 650);
  EXPECT_EQ(doc["main"]["x"], 40);
  EXPECT_EQ(doc["main"]["y"], 50);
  EXPECT_EQ(doc["main"]["maximized"], true);
  EXPECT_EQ(doc["main"]["visible"], true);
  // The state file must be the only entry in the directory, which also catches a temporary file
  // that was not renamed or removed.
  for (auto& e : stdfs::directory_iterator(file.parent_path()))
    EXPECT_EQ(e.path().filename(), ".window-state.json") << "a temporary file was left behind";

  // The next start restores it.
  Headless again;
  // The second host has its own config directory, so the saved text is carried over before
  // install. The file says visible is true, yet the restored window has to start hidden.
  write_file(again.h.config_dir() / ".window-state.json", read_file(file));
  again.install();
  auto st = ok(again.h, "headless_window_state").value;
  EXPECT_EQ(st["width"], 1000);
  EXPECT_EQ(st["x"], 40);
  EXPECT_EQ(st["maximized"], true);
  EXPECT_EQ(st["visible"], false);
}

TEST(WindowState, SaveWithFlagsKeepsTheOtherPartsOfTheFile) {
  Headless s;
  auto file = s.h.config_dir() / ".window-state.json";
  write_file(file,
             R"({"main": {"width": 1100, "height": 700, "x": 100, "y": 80}, "other": {"width": 5, "height": 5}})");
  s.install();
  ok(s.h, "plugin:window|show");
  ok(s.h, "headless_window_set", {{"x", 1}, {"y", 2}, {"width", 1300}, {"height", 900}});
  // The window is now at x 1 and is 1300 wide, but only the size is saved. The file must end with
  // width 1300 and the old x of 100, and the entry of the other window must survive the rewrite.
  ok(s.h, "plugin:window-state|save_window_state", {{"flags", 1}});  // size only
  auto doc = ojson::parse(read_file(file));
  EXPECT_EQ(doc["main"]["width"], 1300);
  EXPECT_EQ(doc["main"]["x"], 100);
  EXPECT_TRUE(doc.contains("other"));
  EXPECT_FALSE(s.h.call("plugin:window-state|save_window_state", {{"flags", -1}}).ok);
}

TEST(WindowState, BadOrTinySavedStateNeverBreaksTheWindow) {
  struct Case {
    std::string text;
    int width, height;
  };
  // A size that is valid but too small is raised to the minimum, so 10 by 10 gives 960 by 600.
  // Negative, non-numeric or oversized values, and text that is not the expected object, give the
  // default 1280 by 800. In those cases the good height of 700 is dropped along with the bad
  // width.
  const Case cases[] = {
      {"not json at all", 1280, 800},
      {"[1, 2, 3]", 1280, 800},
      {R"({"main": "x"})", 1280, 800},
      {R"({"main": {"width": 10, "height": 10}})", 960, 600},
      {R"({"main": {"width": -5, "height": 700}})", 1280, 800},
      {R"({"main": {"width": "wide", "height": 700, "x": 1.5, "y": 2}})", 1280, 800},
      {R"({"main": {"width": 99999999999, "height": 700}})", 1280, 800},
  };
  for (const auto& c : cases) {
    // Each case gets a new host, because the state is applied at install and an earlier window
    // would carry its size over.
    Headless s;
    auto file = s.h.config_dir() / ".window-state.json";
    write_file(file, c.text);
    s.install();
    auto st = ok(s.h, "headless_window_state").value;
    EXPECT_EQ(st["width"], c.width) << c.text;
    EXPECT_EQ(st["height"], c.height) << c.text;
    EXPECT_EQ(st["visible"], false);
    EXPECT_EQ(read_file(file), c.text) << "reading must not change the file";
  }
}
