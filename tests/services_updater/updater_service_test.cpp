// The updater service against a loopback release server, with packages signed by the minisign
// tool under a key pair made for the test.
#include "net_fixture.hpp"
#include "services.hpp"
#include "updater/minisign.hpp"
#include "updater/updater_package.hpp"

#include "config_data.hpp"
#include "kelvro/fw/context.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <sys/stat.h>

namespace kelvro::test {
namespace {

using fw::Answer;

// ASSERT_EQ needs a function that returns void, and when it fails it leaves only this helper: the
// caller carries on, with the test already marked as failed.
void run(const std::string& cmd) { ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd; }

// A key pair and signed packages made with the minisign tool.
struct Signer {
  // Stays ahead of the two paths below: members are initialised in declaration order, and both
  // paths are built from this folder.
  ScratchDir dir;
  stdfs::path pub = dir.path / "test.pub";
  stdfs::path sec = dir.path / "test.key";
  // -W makes a key without a password, so neither this command nor a later signing stops to ask
  // for one.
  Signer() { run("minisign -G -W -p " + pub.string() + " -s " + sec.string() + " >/dev/null 2>&1"); }
  // The whole .pub file is encoded, its comment line included, which is the form the updater's
  // configuration holds.
  std::string pubkey_b64() const { return b64(read_file(pub)); }
  // Signs `bytes`; answers the text of the .minisig file.
  std::string sign(const std::string& bytes, bool legacy = false, const std::string& trusted = "release 0.1.17") {
    // Repeated calls reuse the same file names. The signature text is read back before returning,
    // so a later call cannot change an earlier result.
    auto f = dir.path / "blob";
    write_file(f, bytes);
    // With -l the signature covers the data itself, without it a hash of the data. The trusted
    // comment goes to the shell in single quotes, so it must not contain one.
    run("minisign -S " + std::string(legacy ? "-l " : "") + "-s " + sec.string() + " -t '" + trusted + "' -m " +
        f.string() + " -x " + f.string() + ".minisig >/dev/null 2>&1");
    return read_file(f.string() + ".minisig");
  }
  // gzip of `bytes`, as the release tools make the package.
  std::string gzip(const std::string& bytes) {
    auto f = dir.path / "exe";
    write_file(f, bytes);
    // -n leaves the file name and time out of the archive, so equal input gives equal bytes.
    run("gzip -9 -n -c " + f.string() + " > " + f.string() + ".gz");
    return read_file(f.string() + ".gz");
  }
};

// A stand-in executable: the ELF header of a real one and some bytes of its own.
std::string new_executable() { return read_file("/bin/true") + "\nkelvro 0.1.17"; }

// Runs the service against a loopback server whose handlers read the members below when a request
// arrives. A test can therefore change the package, signature, version or status after SetUp, and
// the next request sees it. The host is declared last and so destroyed first, while the server and
// the install folder it was given still exist.
class UpdaterTest : public ::testing::Test {
 protected:
  Signer signer;
  TestServer server;
  ScratchDir install_dir;
  stdfs::path target = install_dir.path / "kelvro";
  std::string package;    // served at /pkg.gz
  std::string signature;  // of `package`
  // 200 sends the release description, 204 an empty answer, and other values that status with an
  // empty JSON object.
  int release_status = 200;
  std::string release_version = "0.1.17";
  std::unique_ptr<TestApp> host;

  void SetUp() override {
    package = signer.gzip(new_executable());
    // Signs the compressed bytes, not the executable inside. A test that changes the package
    // afterwards leaves this signature stale.
    signature = signer.sign(package);
    // The old program gets the mode 0750 on the next line, so the install test can tell a kept
    // mode from a default one.
    write_file(target, "old executable");
    ::chmod(target.c_str(), 0750);
    server.on("/api/updates/check", [this](TestServer::Exchange& ex) {
      if (release_status == 204) return ex.reply(204, "No Content", {}, "");
      if (release_status != 200) return ex.reply(release_status, "Oops", {}, "{}");
      ojson rel = {{"version", release_version},
                   {"notes", "修复若干问题"},
                   {"pub_date", "2025-05-01T08:00:00Z"},
                   {"platforms", {{"linux-x86_64", {{"url", server.url("/pkg.gz")}, {"signature", signature}}}}}};
      ex.reply(200, "OK", {{"Content-Type", "application/json"}}, rel.dump());
    });
    server.on("/pkg.gz", [this](TestServer::Exchange& ex) {
      ex.reply(200, "OK", {{"Content-Type", "application/gzip"}}, package);
    });
    // The service fills in the placeholders of the endpoint itself: with version 0.1.16 running,
    // the request asks for platform=linux-x86_64&version=0.1.16.
    host = std::make_unique<TestApp>(
        std::vector<fw::AppBuilder::ServiceFactory>{fw::make_updater_service}, std::vector<std::string>{},
        std::map<std::string, std::string>{
            {"updater-endpoint",
             server.url("/api/updates/check?platform={{target}}-{{arch}}&version={{current_version}}")},
            {"updater-pubkey", signer.pubkey_b64()},
            {"updater-install-path", target.string()}});
  }

  Answer check() { return host->call("plugin:updater|check"); }
};

TEST_F(UpdaterTest, ASignedPackageIsCheckedDownloadedWithProgressAndInstalled) {
  Answer c = check();
  ASSERT_TRUE(c.ok) << c.error;
  ASSERT_TRUE(c.value.is_object());
  EXPECT_EQ(c.value["version"], "0.1.17");
  EXPECT_EQ(c.value["currentVersion"], "0.1.16");
  EXPECT_EQ(c.value["date"], "2025-05-01T08:00:00Z");
  EXPECT_EQ(c.value["body"], "修复若干问题");
  EXPECT_EQ(server.requests().at(0).target, "/api/updates/check?platform=linux-x86_64&version=0.1.16");

  // The rid from the check ties the later calls to this update, and the channel number says where
  // the page receives the progress events.
  Answer d = host->call("plugin:updater|download", {{"rid", c.value["rid"]}, {"onEvent", {{"__channel__", 7}}}});
  ASSERT_TRUE(d.ok) << d.error;
  // Three is the least expected here: Started, at least one Progress, Finished.
  auto events = host->page->wait_count(7, 3);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events.front()["event"], "Started");
  EXPECT_EQ(events.front()["data"]["contentLength"], package.size());
  std::size_t received = 0;
  // Skips the first and last events. With five events it visits 1 to 3; their chunk lengths must
  // add up to the package size however the download was split.
  for (std::size_t i = 1; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["event"], "Progress");
    received += events[i]["data"]["chunkLength"].get<std::size_t>();
  }
  EXPECT_EQ(received, package.size());
  EXPECT_EQ(events.back(), ojson({{"event", "Finished"}}));
  EXPECT_EQ(read_file(target), "old executable");  // nothing installed by the download

  Answer i = host->call("plugin:updater|install", {{"rid", c.value["rid"]}});
  ASSERT_TRUE(i.ok) << i.error;
  EXPECT_EQ(read_file(target), new_executable());
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  // The mask also takes in the setuid, setgid and sticky bits, so the install may not add any of
  // them.
  EXPECT_EQ(st.st_mode & 07777, 0750u);
  // No temporary file is left beside it.
  EXPECT_EQ(std::distance(stdfs::directory_iterator(install_dir.path), stdfs::directory_iterator()), 1);
  // The update is gone once installed.
  EXPECT_FALSE(host->call("plugin:updater|install", {{"rid", c.value["rid"]}}).ok);
}

// Flipping the lowest bit of the middle byte keeps the length the same, so the signature check is
// what has to notice the change.
TEST_F(UpdaterTest, APackageWithOneByteChangedIsRefusedAndNothingIsInstalled) {
  package[package.size() / 2] ^= 0x01;
  Answer c = check();
  ASSERT_TRUE(c.ok) << c.error;
  Answer d = host->call("plugin:updater|download", {{"rid", c.value["rid"]}, {"onEvent", {{"__channel__", 3}}}});
  EXPECT_FALSE(d.ok);
  EXPECT_EQ(d.error, "更新包签名校验失败:the signature does not match the data");
  for (const auto& ev : host->page->messages(3)) EXPECT_NE(ev["event"], "Finished");
  // Refused bytes are not kept as a download: install answers as if nothing had been fetched.
  Answer i = host->call("plugin:updater|install", {{"rid", c.value["rid"]}});
  EXPECT_FALSE(i.ok);
  EXPECT_EQ(i.error, "安装更新失败:更新包还没有下载");
  Answer both = host->call("plugin:updater|download_and_install", {{"rid", c.value["rid"]}});
  EXPECT_FALSE(both.ok);
  EXPECT_EQ(read_file(target), "old executable");
  EXPECT_EQ(std::distance(stdfs::directory_iterator(install_dir.path), stdfs::directory_iterator()), 1);
}

TEST_F(UpdaterTest, DownloadAndInstallDoesBothWithALegacySignature) {
  // Replaces the signature before the check, because the release description carries it to the
  // service.
  signature = signer.sign(package, /*legacy=*/true);
  Answer c = check();
  ASSERT_TRUE(c.ok) << c.error;
  Answer r =
      host->call("plugin:updater|download_and_install", {{"rid", c.value["rid"]}, {"onEvent", {{"__channel__", 4}}}});
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(read_file(target), new_executable());
  EXPECT_EQ(host->page->messages(4).back()["event"], "Finished");
}

TEST_F(UpdaterTest, NoContentOrNoNewerVersionMeansNoUpdate) {
  // No update is a successful answer with a null value, unlike the status 500 below, which is an
  // error.
  release_status = 204;
  Answer a = check();
  ASSERT_TRUE(a.ok) << a.error;
  EXPECT_TRUE(a.value.is_null());
  release_status = 200;
  // The same version, an older one, and a pre-release of the running one, which ranks below 0.1.16
  // itself.
  for (const char* v : {"0.1.16", "0.1.15", "0.1.16-rc.1"}) {
    release_version = v;
    Answer b = check();
    ASSERT_TRUE(b.ok) << b.error;
    EXPECT_TRUE(b.value.is_null()) << v;
  }
  release_status = 500;
  Answer e = check();
  EXPECT_FALSE(e.ok);
  EXPECT_EQ(e.error, "检查更新失败:更新服务返回状态 500");
}

TEST_F(UpdaterTest, AKeyOtherThanTheConfiguredOneIsRefused) {
  Signer other;
  // This signature is valid for these very bytes, so the key is the one thing that does not fit,
  // and the error differs from that for changed data.
  signature = other.sign(package);
  Answer c = check();
  ASSERT_TRUE(c.ok) << c.error;
  // Sent without onEvent: the call still gets as far as the signature check, so the channel is
  // optional.
  Answer d = host->call("plugin:updater|download", {{"rid", c.value["rid"]}});
  EXPECT_FALSE(d.ok);
  EXPECT_NE(d.error.find("not with the trusted key"), std::string::npos) << d.error;
  EXPECT_EQ(read_file(target), "old executable");
}

TEST(Minisign, TamperedSignatureFilesFailVerification) {
  Signer s;
  std::string data = "package bytes";
  auto key = fw::minisign::parse_public_key(read_file(s.pub));
  for (bool legacy : {false, true}) {
    std::string sig_text = s.sign(data, legacy, "timestamp:1 file:pkg.gz");
    auto sig = fw::minisign::parse_signature(sig_text);
    EXPECT_EQ(sig.prehashed, !legacy);
    // verify answers nullopt on success and otherwise the reason as text.
    EXPECT_EQ(fw::minisign::verify(key, sig, data), std::nullopt);
    EXPECT_EQ(fw::minisign::verify(key, sig, data + "x"), "the signature does not match the data");
    // A second signature covers the trusted comment. Changing the comment alone leaves the data's
    // signature matching, so the failure must come from that second check.
    auto forged = sig;
    forged.trusted_comment = "timestamp:2 file:pkg.gz";
    EXPECT_EQ(fw::minisign::verify(key, forged, data), "the trusted comment's signature does not match");
  }
  for (const std::string bad : {"", "untrusted comment: x\nAAAA\n", "just text"}) {
    EXPECT_THROW(fw::minisign::parse_signature(bad), std::runtime_error) << bad;
    EXPECT_THROW(fw::minisign::parse_public_key(bad), std::runtime_error) << bad;
  }
}

TEST(Minisign, TheBuildsConfiguredKeyIsAMinisignPublicKey) {
  auto ctx = fw::build_context(ojson::parse(config::app_config_json()), ojson::parse(config::grants_json()), {});
  ASSERT_FALSE(ctx.updater.pubkey.empty());
  // The configured key is Base64 of a whole public key file, so it is decoded to text before
  // parsing.
  EXPECT_NO_THROW(fw::minisign::parse_public_key(fw::updater::decode_base64_text(ctx.updater.pubkey)));
  ASSERT_EQ(ctx.updater.endpoints.size(), 1u);
  // The placeholders must still be unfilled in the configuration, since the service replaces them
  // for each check.
  EXPECT_NE(
      ctx.updater.endpoints[0].find("/api/updates/check?platform={{target}}-{{arch}}&version={{current_version}}"),
      std::string::npos);
}

TEST(UpdaterPackage, ReleaseDescriptionsVersionsAndArchives) {
  auto r = fw::updater::parse_release(
      R"({"version":"v0.2.0","platforms":{"linux-x86_64":{"url":"https://x/p.gz","signature":"sig"}}})",
      "linux-x86_64");
  // The leading "v" of "v0.2.0" is dropped.
  EXPECT_EQ(r.version, "0.2.0");
  EXPECT_FALSE(r.notes.has_value());
  // The flat form the stand-in backend answers with.
  auto flat = fw::updater::parse_release(
      R"({"version":"0.2.1","notes":"n","url":"http://127.0.0.1:5212/u.gz","signature":"c2ln"})", "linux-x86_64");
  EXPECT_EQ(flat.url, "http://127.0.0.1:5212/u.gz");
  EXPECT_EQ(flat.signature, "c2ln");
  struct Bad {
    const char* json;
    const char* part;
  };
  // The cases fail one step further each time: not JSON, no version, a version of two numbers, no
  // entry for this platform, an entry without a signature.
  for (const auto& b : {Bad{"nope", "不是有效的 JSON"}, Bad{R"({"platforms":{}})", "version"},
                        Bad{R"({"version":"1.0","platforms":{}})", "版本号无效"},
                        Bad{R"({"version":"1.0.0","platforms":{"windows-x86_64":{}}})", "没有 linux-x86_64"},
                        Bad{R"({"version":"1.0.0","platforms":{"linux-x86_64":{"url":"u"}}})", "signature"}}) {
    try {
      fw::updater::parse_release(b.json, "linux-x86_64");
      // Reached when parse_release accepts the bad text instead of throwing.
      ADD_FAILURE() << b.json;
    } catch (const std::runtime_error& e) {
      EXPECT_NE(std::string(e.what()).find(b.part), std::string::npos) << e.what();
    }
  }
  using fw::updater::version_newer;
  EXPECT_TRUE(version_newer("0.1.17", "0.1.16"));
  // Compared as text, "0.1.100" would come before "0.1.16".
  EXPECT_TRUE(version_newer("0.1.100", "0.1.16"));  // numbers, not text
  EXPECT_TRUE(version_newer("0.1.16", "0.1.16-rc.2"));
  EXPECT_TRUE(version_newer("0.1.16-rc.10", "0.1.16-rc.2"));
  EXPECT_FALSE(version_newer("0.1.16", "0.1.16"));
  // A version that cannot be parsed counts as not newer and does not throw.
  EXPECT_FALSE(version_newer("garbage", "0.1.16"));

  Signer s;
  EXPECT_EQ(fw::updater::gunzip(s.gzip("hello"), 100), "hello");
  std::string gz = s.gzip(std::string(1000, 'a'));
  // The limit is far above the 1000 unpacked bytes, so the cut archive is what causes the error.
  EXPECT_THROW(fw::updater::gunzip(gz.substr(0, gz.size() / 2), 10000), std::runtime_error);
  // One byte below the unpacked size of 1000: the limit applies to the output, not to the small
  // archive.
  EXPECT_THROW(fw::updater::gunzip(gz, 999), std::runtime_error);  // larger than allowed
  EXPECT_THROW(fw::updater::install_executable("#!/bin/sh\n", (s.dir.path / "x").string()), std::runtime_error);
  EXPECT_FALSE(stdfs::exists(s.dir.path / "x"));
}

TEST_F(UpdaterTest, ARestartOfTheHeadlessHostIsRecordedWithTheInstalledProgram) {
  auto restarts = [this] {
    auto handler = host->app->headless_command("headless_updater_restarts");
    EXPECT_TRUE(handler);
    ojson recorded;
    // The answer is written into a local variable that is returned right after the call, so the
    // handler has to answer before it returns.
    fw::HostCall call{"headless_updater_restarts", ojson::object(), nullptr, [&](Answer a) { recorded = a.value; }};
    if (handler) handler(call);
    return recorded;
  };
  EXPECT_EQ(restarts(), ojson::array());
  Answer r = host->call("plugin:updater|restart");
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(restarts(), ojson::array({target.string()}));
}

TEST(UpdaterRestart, TheNewProgramStartsDetachedWithTheArgumentsAndTheEnvironment) {
  ScratchDir dir;
  auto script = dir.path / "new-kelvro";
  auto out = dir.path / "started";
  // The script writes its arguments, the probe variable and its session id to a temporary file,
  // then renames it, so the awaited file never appears half written.
  write_file(
      script,
      "#!/bin/sh\necho \"$* $KELVRO_RESTART_PROBE $(ps -o sid= -p $$ | tr -d ' ')\" > \"$0.tmp\" && mv \"$0.tmp\" " +
          out.string() + "\n");
  ::chmod(script.c_str(), 0755);
  ::setenv("KELVRO_RESTART_PROBE", "env-kept", 1);
  // The probe variable is set only around this call, so the new program must receive its
  // environment at the start.
  fw::updater::start_detached(script.string(), {"--flag", "two words"});
  ::unsetenv("KELVRO_RESTART_PROBE");
  // Waits up to 10 seconds, 200 times 50 ms, because the detached program is not a child whose end
  // the test can await.
  for (int i = 0; i < 200 && !stdfs::exists(out); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(stdfs::exists(out));
  std::string line = read_file(out);
  EXPECT_EQ(line.rfind("--flag two words env-kept ", 0), 0u) << line;
  // A session of its own: its session id is not ours.
  EXPECT_NE(line, "--flag two words env-kept " + std::to_string(::getsid(0)) + "\n");

  // A program that cannot be started is reported to the caller, although the process would have
  // run detached.
  EXPECT_THROW(fw::updater::start_detached((dir.path / "missing").string(), {}), std::runtime_error);
}

}  // namespace
}  // namespace kelvro::test
