// Archive downloads over https on loopback: the headless host's option "http-test-ca" names the
// certificates a download trusts in place of the system's bundle. The certificate authority and
// the server's certificate are made here with the openssl command.
#include "download_fixture.hpp"

#include <gtest/gtest.h>
#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

#include <atomic>
#include <thread>

namespace kelvro::test {
namespace {

namespace asio = boost::asio;
namespace ssl = asio::ssl;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A certificate authority and a server certificate for 127.0.0.1 that it signed.
struct TestCa {
  // The file names start with name, so two authorities can share one folder, as loopback and other
  // do below. ca is the file a host is told to trust; server_cert and server_key go to
  // HttpsServer.
  explicit TestCa(const stdfs::path& dir, const std::string& name)
      : ca(dir / (name + "-ca.pem")),
        server_cert(dir / (name + "-server.pem")),
        server_key(dir / (name + "-server.key")) {
    const auto ca_key = dir / (name + "-ca.key");
    const auto csr = dir / (name + "-server.csr");
    const auto ext = dir / (name + "-server.ext");
    // A self-signed root: CA:TRUE and keyCertSign are what let a verifying client accept it as the
    // signer of another certificate. -nodes leaves the key without a passphrase, so openssl does
    // not stop to ask for one.
    run_ok({"openssl",
            "req",
            "-x509",
            "-newkey",
            "ec",
            "-pkeyopt",
            "ec_paramgen_curve:prime256v1",
            "-nodes",
            "-days",
            "2",
            "-subj",
            "/CN=" + name + " test authority",
            "-keyout",
            ca_key.string(),
            "-out",
            ca.string(),
            "-addext",
            "basicConstraints=critical,CA:TRUE",
            "-addext",
            "keyUsage=critical,keyCertSign,cRLSign"});
    run_ok({"openssl", "req", "-new", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes", "-subj",
            "/CN=127.0.0.1", "-keyout", server_key.string(), "-out", csr.string()});
    // The client connects to an IP address, which is matched against the IP entry of
    // subjectAltName, so this line must agree with the address in HttpsServer::url. The request
    // does not carry these extensions; the signing step below adds them from the file.
    write_file(ext, "subjectAltName=IP:127.0.0.1\nbasicConstraints=CA:FALSE\nextendedKeyUsage=serverAuth\n");
    run_ok({"openssl", "x509", "-req", "-in", csr.string(), "-CA", ca.string(), "-CAkey", ca_key.string(),
            "-CAcreateserial", "-days", "2", "-extfile", ext.string(), "-out", server_cert.string()});
  }
  stdfs::path ca, server_cert, server_key;
};

// An https server on 127.0.0.1 (a free port) that answers every request with one body, one
// connection at a time. `served` counts the requests that got past the handshake.
class HttpsServer {
 public:
  HttpsServer(const TestCa& certs, std::string body) : body_(std::move(body)), ctx_(ssl::context::tls_server) {
    ctx_.use_certificate_chain_file(certs.server_cert.string());
    ctx_.use_private_key_file(certs.server_key.string(), ssl::context::pem);
    tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), 0);
    acceptor_.open(ep.protocol());
    acceptor_.set_option(tcp::acceptor::reuse_address(true));
    acceptor_.bind(ep);
    acceptor_.listen();
    port_ = acceptor_.local_endpoint().port();
    // Started last, when the socket already listens and the members are set up; a client may
    // connect as soon as the constructor returns.
    thread_ = std::thread([this] { serve(); });
  }
  ~HttpsServer() {
    // Set before the connection below is made: accept then returns, serve sees the flag and
    // leaves. The other way round, the thread could take that connection, loop and block in accept
    // again, and join would not return.
    stop_ = true;
    try {  // wakes the blocking accept
      asio::io_context io;
      tcp::socket s(io);
      s.connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_));
    } catch (...) {
    }
    // The thread uses the members, so it has to end before they are destroyed.
    thread_.join();
  }
  std::string url(const std::string& path) const { return "https://127.0.0.1:" + std::to_string(port_) + path; }
  int served() const { return served_.load(); }

 private:
  void serve() {
    while (!stop_) {
      tcp::socket sock(io_);
      boost::system::error_code ec;
      // The calls in this loop take an error_code, because an exception leaving the thread
      // function would end the process.
      acceptor_.accept(sock, ec);
      if (ec || stop_) break;
      ssl::stream<tcp::socket> tls(std::move(sock), ctx_);
      tls.handshake(ssl::stream_base::server, ec);
      if (ec) continue;  // a client that refused the certificate
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(tls, buf, req, ec);
      if (ec) continue;
      // Counted before the reply is written, so the count is already raised when the client has
      // its answer and a test may check it straight after the call.
      ++served_;
      http::response<http::string_body> res{http::status::ok, 11};
      res.set(http::field::content_type, "application/zip");
      res.set(http::field::connection, "close");
      res.body() = body_;
      // Sets Content-Length from the body, so it has to follow the assignment of body().
      res.prepare_payload();
      http::write(tls, res, ec);
      tls.shutdown(ec);
    }
  }

  std::string body_;
  asio::io_context io_;
  ssl::context ctx_;
  // Built from io_, which therefore has to be declared above it.
  tcp::acceptor acceptor_{io_};
  unsigned short port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> served_{0};
};

class DownloadTestCa : public ::testing::Test {
 protected:
  DownloadTestCa()
      : certs_(tmp_.path(), "loopback"),
        other_(tmp_.path(), "other"),
        plugin_(zip_bytes(
            [](ZipBuilder& z) { z.dir("demo/").file("demo/manifest.json", R"({"name":"demo","version":"1"})"); })),
        runtime_(
            zip_bytes([](ZipBuilder& z) { z.file("python/bin/python3", "#!/bin/sh\n", ZipBuilder::Deflate, 0755); })) {}

  // Adds the event channel to the command's arguments. Its number is dropped, as these tests look
  // only at the answer and the files.
  static ojson channel_args(HostHarness& host, ojson args) {
    args["onEvent"] = host.new_channel();
    return args;
  }
  // The digest is taken from the archive the tests serve, so a refusal here points to the
  // connection and not to a mismatch of the data. download_runtime does the same with its own
  // archive.
  fw::Answer install_plugin(HostHarness& host, const HttpsServer& server) {
    return host.call("plugin_download_and_install", channel_args(host, {{"args",
                                                                         {{"download_url", server.url("/demo.zip")},
                                                                          {"expected_sha256", sha256_hex(plugin_)},
                                                                          {"plugin_name", "demo"}}}}));
  }
  fw::Answer download_runtime(HostHarness& host, const HttpsServer& server) {
    return host.call("download_runtime", channel_args(host, {{"url", server.url("/runtime.zip")},
                                                             {"sha256", sha256_hex(runtime_)},
                                                             {"expectedSizeBytes", runtime_.size()}}));
  }

  // Declared first because both authorities write their files into it while they are constructed;
  // it is also destroyed after them.
  TempDir tmp_;
  TestCa certs_, other_;
  std::string plugin_, runtime_;
};

TEST_F(DownloadTestCa, TheHeadlessHostTrustsItsTestCaForPluginsAndTheRuntime) {
  HostHarness host({{"headless", "1"}, {"http-test-ca", certs_.ca.string()}});
  {
    HttpsServer server(certs_, plugin_);
    auto a = install_plugin(host, server);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(server.served(), 1);
    EXPECT_EQ(read_file(host.documents() / "kelvro/plugins/demo/manifest.json"), R"({"name":"demo","version":"1"})");
  }
  {
    HttpsServer server(certs_, runtime_);
    auto a = download_runtime(host, server);
    ASSERT_TRUE(a.ok) << a.error;
    EXPECT_EQ(server.served(), 1);
    EXPECT_TRUE(stdfs::exists(host.local_data() / "runtime/python/bin/python3"));
  }
}

// Without the option, with another authority's certificate, with a file that is not there, or in
// the desktop application (which never reads the option) the server's certificate is refused:
// the install fails before a request is sent and nothing is written.
TEST_F(DownloadTestCa, AnyOtherTrustRefusesTheServer) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> options;
  };
  // other_ is made exactly like certs_, so only the signer differs in its row. The last row names
  // the right file but lacks headless, which shows that the option alone is not enough.
  const std::vector<Case> cases = {
      {"headless without the option", {{"headless", "1"}}},
      {"another authority", {{"headless", "1"}, {"http-test-ca", other_.ca.string()}}},
      {"a missing file", {{"headless", "1"}, {"http-test-ca", (tmp_ / "missing.pem").string()}}},
      {"the desktop application", {{"http-test-ca", certs_.ca.string()}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    HostHarness host(c.options);
    HttpsServer server(certs_, plugin_);
    auto a = install_plugin(host, server);
    EXPECT_FALSE(a.ok);
    // The prefix belongs to the command; the reason after it may differ from row to row, so the
    // next line looks only for the word certificate.
    EXPECT_EQ(a.error.rfind("请求失败: ", 0), 0u) << a.error;
    EXPECT_NE(a.error.find("certificate"), std::string::npos) << a.error;
    // served counts after the handshake, so 0 shows that the connection broke off before a request
    // was read.
    EXPECT_EQ(server.served(), 0);
    EXPECT_FALSE(stdfs::exists(host.documents() / "kelvro/plugins/demo"));
    // The same host and server are used again, so the count of 0 after this call covers both
    // commands.
    auto r = download_runtime(host, server);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(server.served(), 0);
    EXPECT_FALSE(stdfs::exists(host.local_data() / "runtime"));
  }
}

}  // namespace
}  // namespace kelvro::test
