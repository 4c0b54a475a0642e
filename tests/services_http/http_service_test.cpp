// The HTTP service against a loopback server: streamed bodies piece by piece, cancellation
// before the head and while reading, the URL scope, redirects, request bodies.
#include "net_fixture.hpp"
#include "services.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <random>

namespace kelvro::test {
namespace {

using fw::Answer;

// Runs the HTTP service against servers on loopback and checks both what the page is answered and
// what the server received. A request is made with `fetch`, which answers an id; `fetch_send` then
// answers the head, and the body is read in pieces, saved to a file or cancelled under the same
// id. Server handlers run alongside the test, so gates hold them at a chosen point and atomics
// report what they saw. Texts kept for request bodies belong to the page and outlast a single
// request.
void spit(const stdfs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary) << text; }

class HttpServiceTest : public ::testing::Test {
 protected:
  TestServer server;
  // Declared after `server` because its scope is built from the server's origin; members are also
  // destroyed in reverse, so the host goes before the server it talks to.
  std::unique_ptr<TestApp> host = std::make_unique<TestApp>(
      std::vector<fw::AppBuilder::ServiceFactory>{fw::make_http_service}, std::vector<std::string>{server.origin()});

  // Makes a request and returns its id. A refusal is recorded as a failure but does not end the
  // test, because ASSERT cannot be used in a function that returns a value; the 0 then makes the
  // following calls fail too.
  std::uint64_t fetch(ojson args) {
    Answer a = host->call("plugin:http|fetch", std::move(args));
    EXPECT_TRUE(a.ok) << a.error;
    return a.ok ? a.value.get<std::uint64_t>() : 0;
  }
  Answer send(std::uint64_t rid) { return host->call("plugin:http|fetch_send", {{"rid", rid}}); }
  Answer read(std::uint64_t rid) { return host->call("plugin:http|fetch_read_body", {{"rid", rid}}); }
  // Reads the body to its end; every read must succeed.
  std::string read_all(std::uint64_t rid, std::size_t* reads = nullptr) {
    std::string body;
    // The bound keeps a body that never reports its end from hanging the test.
    for (int i = 0; i < 100000; ++i) {
      Answer a = read(rid);
      EXPECT_TRUE(a.ok) << a.error;
      if (!a.ok) break;
      std::string piece = unb64(a.value["data"].get<std::string>());
      // Measured after decoding, so the limit of 1 MiB applies to body bytes and not to the longer
      // Base64 text.
      EXPECT_LE(piece.size(), std::size_t(1) << 20);
      body += piece;
      if (reads) ++*reads;
      // Checked after the piece is appended, so data that comes along with the end mark is not
      // lost.
      if (a.value["done"].get<bool>()) break;
    }
    return body;
  }
  // Finds a header in the head's list of name and value pairs, ignoring case, and returns the
  // first match. A missing header and an empty one both give an empty text.
  static std::string header(const ojson& head, const std::string& name) {
    for (const auto& h : head["headers"])
      if (strcasecmp(h[0].get<std::string>().c_str(), name.c_str()) == 0) return h[1].get<std::string>();
    return "";
  }
};

TEST_F(HttpServiceTest, EachPieceOfAStreamedBodyReachesTheCallerBeforeTheNextIsSent) {
  Gate gate;
  const std::vector<std::string> pieces = {"event: delta\ndata: {\"t\":\"你\"}\n\n", "data: {\"t\":\"好\"}\n\n",
                                           ": keep-alive\n\n", "event: done\ndata: [DONE]\n\n"};
  server.on("/sse", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    // Each piece waits for its own opening of the gate. With four pieces and the end of the body,
    // the test has to open it five times.
    for (const auto& p : pieces) {
      if (!gate.pass()) return;
      ex.chunk(p);
    }
    if (!gate.pass()) return;
    ex.end_chunks();
  });
  // Headers go in as a list of pairs and the body as Base64.
  auto rid = fetch({{"method", "POST"},
                    {"url", server.url("/sse")},
                    {"headers", ojson::array({ojson::array({"Accept", "text/event-stream"})})},
                    {"body", b64("{\"model\":\"m\"}")}});
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.value["status"], 200);
  EXPECT_EQ(head.value["statusText"], "OK");
  EXPECT_EQ(head.value["rid"], rid);
  EXPECT_EQ(head.value["url"], server.url("/sse"));
  EXPECT_EQ(header(head.value, "content-type"), "text/event-stream");

  for (const auto& p : pieces) {
    gate.open();  // the server sends exactly this piece and waits
    Answer a = read(rid);
    ASSERT_TRUE(a.ok) << a.error;
    // Equality with exactly one piece shows that the service neither waits for more data nor
    // splits what came; the Chinese characters show that multi-byte text passes unharmed.
    EXPECT_EQ(unb64(a.value["data"].get<std::string>()), p);
    EXPECT_FALSE(a.value["done"].get<bool>());
  }
  // The fifth opening lets the handler end the body; up to here no read could have reported
  // `done`.
  gate.open();
  std::string rest = read_all(rid);
  EXPECT_EQ(rest, "");
  // A read after the end answers the end again.
  Answer again = read(rid);
  ASSERT_TRUE(again.ok) << again.error;
  EXPECT_TRUE(again.value["done"].get<bool>());
  EXPECT_EQ(server.requests().at(0).header("Accept"), "text/event-stream");
}

TEST_F(HttpServiceTest, CancellingTheBodyMidStreamClosesTheConnectionAndLaterReadsFail) {
  std::atomic<bool> closed{false};
  server.on("/stream", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {{"Content-Type", "text/event-stream"}});
    ex.chunk("data: 1\n\n");
    // Blocks the handler with the body still open, so the reads below can end only through the
    // cancel.
    closed = ex.wait_client_close();
  });
  auto rid = fetch({{"url", server.url("/stream")}});
  ASSERT_TRUE(send(rid).ok);
  Answer first = read(rid);
  ASSERT_TRUE(first.ok) << first.error;
  EXPECT_EQ(unb64(first.value["data"].get<std::string>()), "data: 1\n\n");

  // A read that waits when the cancel comes fails with the cancel.
  auto waiting = host->call_async("plugin:http|fetch_read_body", {{"rid", rid}});
  // Sent while the read above is still unanswered, as the server has nothing more to send.
  Answer c = host->call("plugin:http|fetch_cancel_body", {{"rid", rid}});
  ASSERT_TRUE(c.ok) << c.error;
  EXPECT_TRUE(c.value.is_null());
  Answer w = await_answer(waiting);
  EXPECT_FALSE(w.ok);
  EXPECT_NE(w.error.find("was cancelled"), std::string::npos) << w.error;

  // Polled, because the server notices the closed connection some time after the cancel has been
  // answered.
  EXPECT_TRUE(eventually([&] { return closed.load(); })) << "the server never saw the client close";
  Answer after = read(rid);
  EXPECT_FALSE(after.ok);
  // The cancelled state stays with the id, so a late read is told the reason and not that the id
  // is unknown.
  EXPECT_EQ(after.error, "HTTP request " + std::to_string(rid) + " was cancelled");
  // Cancelling again is harmless.
  EXPECT_TRUE(host->call("plugin:http|fetch_cancel_body", {{"rid", rid}}).ok);
}

TEST_F(HttpServiceTest, CancellingBeforeTheHeadFailsTheSendAndDropsTheConnection) {
  Gate gate;
  std::atomic<bool> closed{false};
  // Never replies, so the head cannot arrive before the cancel does.
  server.on("/slow", [&](TestServer::Exchange& ex) { closed = ex.wait_client_close(); });
  auto rid = fetch({{"url", server.url("/slow")}});
  auto pending = host->call_async("plugin:http|fetch_send", {{"rid", rid}});
  // Without this wait the cancel could overtake the request, and the test would cover the unsent
  // case that follows instead.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(host->call("plugin:http|fetch_cancel", {{"rid", rid}}).ok);
  Answer a = await_answer(pending);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "HTTP request " + std::to_string(rid) + " was cancelled");
  EXPECT_TRUE(eventually([&] { return closed.load(); }));

  // A request cancelled before it was sent never goes out.
  auto rid2 = fetch({{"url", server.url("/slow")}});
  // The id was only made, not sent, so there is no connection to close; the cancel just marks it.
  ASSERT_TRUE(host->call("plugin:http|fetch_cancel", {{"rid", rid2}}).ok);
  Answer s2 = send(rid2);
  EXPECT_FALSE(s2.ok);
  EXPECT_NE(s2.error.find("was cancelled"), std::string::npos);
  // Still the one request from the first half, so the second never reached the server.
  EXPECT_EQ(server.requests().size(), 1u);
}

// `send` true: the request goes out with `fetch`; fetch_send only waits for the head.
TEST_F(HttpServiceTest, ARequestSentByFetchGoesOutBeforeFetchSendWhichAnswersItsHead) {
  std::atomic<bool> replied{false};
  server.on("/now", [&](TestServer::Exchange& ex) {
    ex.reply(201, "Created", {{"X-Kind", "early"}}, "body");
    // Set after the reply is written, so the wait below ends only when the head and body have been
    // sent.
    replied = true;
  });
  Gate gate;
  server.on("/later", [&](TestServer::Exchange& ex) {
    // Holds back the head until the test has already asked for it.
    if (gate.pass()) ex.reply(200, "OK", {}, "later");
  });

  // The whole reply is in before the page asks for its head.
  auto rid = fetch({{"url", server.url("/now")}, {"method", "POST"}, {"bodyText", "体"}, {"send", true}});
  // Nothing has called `fetch_send` yet, so only `fetch` can have started this transfer.
  ASSERT_TRUE(eventually([&] { return replied.load(); })) << "the request did not go out with fetch";
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.value["status"], 201);
  EXPECT_EQ(head.value["statusText"], "Created");
  EXPECT_EQ(head.value["rid"], rid);
  EXPECT_EQ(header(head.value, "X-Kind"), "early");
  EXPECT_EQ(read_all(rid), "body");
  ASSERT_EQ(server.requests().size(), 1u);
  EXPECT_EQ(server.requests()[0].body, "体");
  // The body was read to its end, so the id is reported as ended. Further down, a second send with
  // the body still unread is reported as already sent.
  EXPECT_NE(send(rid).error.find("has already ended"), std::string::npos);

  // The page asks before the head is in: the answer comes with the head.
  auto rid2 = fetch({{"url", server.url("/later")}, {"send", true}});
  // The request is at the server but held by the gate, which makes the next call one that has to
  // wait for the head.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 2; }));
  auto pending = host->call_async("plugin:http|fetch_send", {{"rid", rid2}});
  gate.open();
  Answer head2 = await_answer(pending);
  ASSERT_TRUE(head2.ok) << head2.error;
  EXPECT_EQ(head2.value["status"], 200);
  EXPECT_NE(send(rid2).error.find("has already been sent"), std::string::npos);
  EXPECT_EQ(read_all(rid2), "later");
  // One request for each `fetch`: asking for the head did not send anything a second time.
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST_F(HttpServiceTest, ARequestSentByFetchKeepsItsFailureForFetchSendAndCanBeCancelled) {
  // A failure before the head waits for fetch_send.
  unsigned short dead_port;
  {
    // Lives only in this block. Once it is destroyed its port has no listener, and a connection to
    // it is refused.
    TestServer gone;
    dead_port = gone.port();
  }
  const std::string dead = "http://127.0.0.1:" + std::to_string(dead_port) + "/";
  // A host of its own, because the fixture's scope covers only the fixture's server and would
  // refuse this URL before any connection.
  TestApp open_host({fw::make_http_service}, {dead});
  Answer f = open_host.call("plugin:http|fetch", {{"url", dead}, {"send", true}});
  // `fetch` succeeds although the connection cannot: it answers an id, and the transport failure
  // is held for `fetch_send`.
  ASSERT_TRUE(f.ok) << f.error;
  Answer s = open_host.call("plugin:http|fetch_send", {{"rid", f.value}});
  EXPECT_FALSE(s.ok);
  // Leaves out the first letter so that both `Connect` and `connect` match.
  EXPECT_NE(s.error.find("onnect"), std::string::npos) << s.error;
  // The detailed cause is handed out once; asking again gives only the short note that the request
  // has failed.
  EXPECT_EQ(open_host.call("plugin:http|fetch_send", {{"rid", f.value}}).error,
            "HTTP request " + f.value.dump() + " has failed");

  // A cancel before fetch_send ends the request that went out, and its connection.
  std::atomic<bool> closed{false};
  server.on("/slow", [&](TestServer::Exchange& ex) { closed = ex.wait_client_close(); });
  auto rid = fetch({{"url", server.url("/slow")}, {"send", true}});
  // Makes sure that the request is really out, so that the cancel has a connection to end.
  ASSERT_TRUE(eventually([&] { return server.requests().size() == 1; }));
  ASSERT_TRUE(host->call("plugin:http|fetch_cancel", {{"rid", rid}}).ok);
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
  EXPECT_EQ(send(rid).error, "HTTP request " + std::to_string(rid) + " was cancelled");

  // The text `yes` is not read as true; only a boolean is accepted.
  Answer bad = host->call("plugin:http|fetch", {{"url", server.url("/slow")}, {"send", "yes"}});
  EXPECT_FALSE(bad.ok);
  EXPECT_NE(bad.error.find("`send`"), std::string::npos) << bad.error;
}

TEST(HttpScope, UrlsOutsideTheGrantedScopeAreRefusedBeforeAnyConnection) {
  TestServer server;
  // The compiled-in grants: loopback port 5212 and any https URL.
  TestApp host({fw::make_http_service});
  const std::string port = std::to_string(server.port());
  for (const std::string& url :
       std::vector<std::string>{"http://127.0.0.1:" + port + "/api", "http://localhost:" + port + "/",
                                "http://127.0.0.1:52120/", "http://example.com/", "http://127.0.0.1.evil.test:5212/"}) {
    Answer a = host.call("plugin:http|fetch", {{"url", url}});
    EXPECT_FALSE(a.ok) << url;
    EXPECT_EQ(a.error, "url not allowed by the scope of the main window: " + url);
  }
  // `fetch` without `send` only checks the request and makes an id, so these URLs can be accepted
  // without anything answering at them.
  for (const std::string url : {"http://127.0.0.1:5212/api/me", "http://localhost:5212", "https://example.com/x"}) {
    Answer a = host.call("plugin:http|fetch", {{"url", url}});
    EXPECT_TRUE(a.ok) << url << ": " << a.error;
  }
  // A refusal that came after connecting would be counted here, even if no request had been
  // written.
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpServiceTest, RedirectsAreFollowedByDefaultAndReturnedWhenManual) {
  server.on("/old", [](TestServer::Exchange& ex) { ex.reply(302, "Found", {{"Location", "/new?x=1"}}, "moved"); });
  server.on("/new", [](TestServer::Exchange& ex) {
    // Echoes the method, target and body, so the reply shows the page how the request looked after
    // the redirect.
    ex.reply(200, "OK", {}, ex.request.method + " " + ex.request.target + " [" + ex.request.body + "]");
  });
  server.on("/see-other", [](TestServer::Exchange& ex) { ex.reply(303, "See Other", {{"Location", "/new"}}, ""); });
  server.on("/temp", [](TestServer::Exchange& ex) { ex.reply(307, "Temporary Redirect", {{"Location", "/new"}}, ""); });

  auto rid = fetch({{"url", server.url("/old")}});
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.value["status"], 200);
  // The relative Location is resolved against the first URL, and the head reports the address
  // finally reached, query included.
  EXPECT_EQ(head.value["url"], server.url("/new?x=1"));
  EXPECT_EQ(read_all(rid), "GET /new?x=1 []");

  rid = fetch({{"url", server.url("/old")}, {"redirect", "manual"}});
  head = send(rid);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.value["status"], 302);
  EXPECT_EQ(header(head.value, "location"), "/new?x=1");
  // In manual mode the redirect is an ordinary response, with its own body left to read.
  EXPECT_EQ(read_all(rid), "moved");

  // 303 turns a POST into a GET without body; 307 repeats the POST with its body.
  struct Case {
    const char* path;
    const char* expect;
  };
  // Both cases start as a POST with a body, so any difference in the echo comes from the status
  // code alone.
  for (const Case c : {Case{"/see-other", "GET /new []"}, Case{"/temp", "POST /new [payload]"}}) {
    rid = fetch({{"url", server.url(c.path)}, {"method", "POST"}, {"body", b64("payload")}});
    head = send(rid);
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(read_all(rid), c.expect) << c.path;
  }
}

TEST_F(HttpServiceTest, ARedirectHopOutsideTheScopeIsRefusedAndNeverRequested) {
  TestServer outside;
  outside.on("/", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, "should not be reached"); });
  // The first URL lies within the scope and only its Location leaves it.
  server.on("/away", [&](TestServer::Exchange& ex) { ex.reply(302, "Found", {{"Location", outside.url("/")}}, ""); });
  auto rid = fetch({{"url", server.url("/away")}});
  // The refusal comes here and not from `fetch`, because the target is unknown until the first
  // server has answered. It is the same error as for a URL given directly.
  Answer a = send(rid);
  EXPECT_FALSE(a.ok);
  EXPECT_EQ(a.error, "url not allowed by the scope of the main window: " + outside.url("/"));
  // Counts connections and not requests: the scope has to be checked for the hop before the other
  // server is contacted at all.
  EXPECT_EQ(outside.connections(), 0);
}

TEST(HttpRedirect, TheAuthorizationHeaderIsNotCarriedToAnotherOrigin) {
  TestServer a, b;
  // Both origins are granted, so the redirect itself is allowed and only the treatment of the
  // headers is tested.
  TestApp host({fw::make_http_service}, {a.origin(), b.origin()});
  a.on("/start", [&](TestServer::Exchange& ex) {
    ex.reply(307, "Temporary Redirect", {{"Location", b.url("/end")}}, "");
  });
  b.on("/end", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, "ok"); });
  // The headers are an object here; the service accepts this form as well as the list of pairs
  // used elsewhere.
  Answer f = host.call("plugin:http|fetch",
                       {{"url", a.url("/start")}, {"headers", {{"Authorization", "Bearer secret"}, {"X-Trace", "1"}}}});
  ASSERT_TRUE(f.ok) << f.error;
  Answer head = host.call("plugin:http|fetch_send", {{"rid", f.value}});
  ASSERT_TRUE(head.ok) << head.error;
  ASSERT_EQ(b.requests().size(), 1u);
  EXPECT_EQ(a.requests().at(0).header("Authorization"), "Bearer secret");
  EXPECT_EQ(b.requests().at(0).header("Authorization"), "");
  // An ordinary header still crosses over, so the missing Authorization is not the result of
  // dropping them all.
  EXPECT_EQ(b.requests().at(0).header("X-Trace"), "1");
}

TEST(HttpTestResolve, ANamePinnedToLoopbackReachesTheTestServerUnderThatName) {
  TestServer server;
  // Returns the Host header, which shows that the pin changes only the address connected to and
  // not the name that the server sees.
  server.on("/page", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, "host=" + ex.request.header("Host")); });
  const std::string port = std::to_string(server.port());
  const std::string origin = "http://pages.kelvro.test:" + port;
  // The scope lists the names, not 127.0.0.1. The option holds one NAME:PORT:ADDRESS entry per
  // name, separated by commas.
  TestApp host(
      {fw::make_http_service}, {origin, "http://files.kelvro.test:" + port},
      {{"http-test-resolve", "pages.kelvro.test:" + port + ":127.0.0.1,files.kelvro.test:" + port + ":127.0.0.1"}});
  // Going through both names shows that the second entry of the list is used too.
  for (const std::string name : {"pages", "files"}) {
    Answer f = host.call("plugin:http|fetch", {{"url", "http://" + name + ".kelvro.test:" + port + "/page"}});
    ASSERT_TRUE(f.ok) << f.error;
    Answer head = host.call("plugin:http|fetch_send", {{"rid", f.value}});
    ASSERT_TRUE(head.ok) << head.error;
    EXPECT_EQ(head.value["status"], 200);
    std::string body;
    for (int i = 0; i < 100; ++i) {
      Answer r = host.call("plugin:http|fetch_read_body", {{"rid", f.value}});
      ASSERT_TRUE(r.ok) << r.error;
      body += unb64(r.value["data"].get<std::string>());
      if (r.value["done"].get<bool>()) break;
    }
    EXPECT_EQ(body, "host=" + name + ".kelvro.test:" + port);
  }
  EXPECT_EQ(server.requests().size(), 2u);
}

TEST(HttpTestResolve, AnEntryThatIsMalformedOrLeavesLoopbackFailsEveryFetch) {
  TestServer server;
  const std::string port = std::to_string(server.port());
  struct Case {
    std::string value;
    std::string error;
  };
  // The second address only begins like a loopback one, the third entry lacks its address, and the
  // fourth has 0 as its port. Each error quotes the part that was rejected.
  for (const Case& c : std::vector<Case>{
           {"pages.kelvro.test:" + port + ":10.0.0.1", "http-test-resolve: `10.0.0.1` is not a loopback address"},
           {"pages.kelvro.test:" + port + ":127.0.0.1.example",
            "http-test-resolve: `127.0.0.1.example` is not a loopback address"},
           {"pages.kelvro.test:" + port,
            "http-test-resolve: `pages.kelvro.test:" + port + "` is not NAME:PORT:ADDRESS"},
           {"pages.kelvro.test:0:127.0.0.1",
            "http-test-resolve: `pages.kelvro.test:0:127.0.0.1` is not NAME:PORT:ADDRESS"},
       }) {
    TestApp host({fw::make_http_service}, {server.origin()}, {{"http-test-resolve", c.value}});
    // The URL does not use the pinned name and lies within the scope, so the failure can come only
    // from the option: a bad entry blocks all fetches, not just those it would apply to.
    Answer f = host.call("plugin:http|fetch", {{"url", server.url("/")}});
    EXPECT_FALSE(f.ok) << c.value;
    EXPECT_EQ(f.error, c.error);
  }
  EXPECT_EQ(server.connections(), 0);
}

TEST_F(HttpServiceTest, AMultipartBodyArrivesByteForByteWithItsContentType) {
  server.on("/upload", [](TestServer::Exchange& ex) { ex.reply(201, "Created", {}, "{}"); });
  // The length is given because the data contains a zero byte, at which a string built from a
  // plain literal would stop. The line resembling a boundary must pass as ordinary content.
  std::string file("PK\x03\x04\x00\xff\r\n--not-a-boundary\r\n\x00\x01", 24);
  const std::string boundary = "----formdata-kelvro-7d3a";
  // Built by hand: two dashes and the boundary open each part, and two more dashes after it close
  // the body. The service has to pass it on without parsing it.
  std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"zipFile\"; filename=\"p.zip\"\r\n" +
                     "Content-Type: application/zip\r\n\r\n" + file + "\r\n--" + boundary +
                     "\r\nContent-Disposition: form-data; name=\"name\"\r\n\r\n插件\r\n--" + boundary + "--\r\n";
  auto rid =
      fetch({{"method", "post"},
             {"url", server.url("/upload")},
             {"headers", ojson::array({ojson::array({"Content-Type", "multipart/form-data; boundary=" + boundary})})},
             {"body", b64(body)}});
  Answer head = send(rid);
  ASSERT_TRUE(head.ok) << head.error;
  EXPECT_EQ(head.value["status"], 201);
  auto seen = server.requests().at(0);
  // Given as `post` above, so the service puts the method in upper case.
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.body, body);
  EXPECT_EQ(seen.header("Content-Type"), "multipart/form-data; boundary=" + boundary);
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
  // With `Expect: 100-continue` a client may hold back its body until the server agrees; none is
  // sent here.
  EXPECT_EQ(seen.header("Expect"), "");
}

TEST_F(HttpServiceTest, ALargeBodyArrivesWholeInBoundedReads) {
  std::string big(5u << 20, '\0');
  // The fixed seed gives the same bytes on each run, so a failure can be repeated.
  std::mt19937 rng(7);
  for (auto& c : big) c = static_cast<char>(rng());
  server.on("/big", [&](TestServer::Exchange& ex) {
    ex.reply(200, "OK", {{"Content-Type", "application/octet-stream"}}, big);
  });
  auto rid = fetch({{"url", server.url("/big")}});
  ASSERT_TRUE(send(rid).ok);
  std::size_t reads = 0;
  // Compared inside EXPECT_TRUE so that a mismatch does not print megabytes of binary data.
  EXPECT_TRUE(read_all(rid, &reads) == big);
  // 5 MiB at no more than 1 MiB per answer takes five reads or more.
  EXPECT_GE(reads, 5u);  // never more than 1 MiB per answer
}

TEST_F(HttpServiceTest, ATextBodyArrivesAsItsUtf8Bytes) {
  server.on("/text", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, ""); });
  // Quotes, backslashes, line breaks, Chinese text and a character beyond the BMP.
  const std::string body = "{\"messages\":[{\"content\":\"你好 \\\"引号\\\" \\\\ 🐦\\n\"}]}\r\n";
  auto rid = fetch({{"method", "POST"},
                    {"url", server.url("/text")},
                    {"headers", ojson::array({ojson::array({"Content-Type", "application/json"})})},
                    {"bodyText", body}});
  ASSERT_TRUE(send(rid).ok);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.body, body);
  // Counts UTF-8 bytes, not characters: each Chinese character takes three and the bird four.
  EXPECT_EQ(seen.header("Content-Length"), std::to_string(body.size()));
  EXPECT_EQ(seen.header("Content-Type"), "application/json");

  const std::string url = server.url("/text");
  // The HEAD case has an empty `bodyText` and is still refused, so what counts is that a body was
  // given, not its length.
  for (const auto& [args, error] : std::vector<std::pair<ojson, std::string>>{
           {{{"url", url}, {"bodyText", "x"}}, "a GET request cannot have a body"},
           {{{"url", url}, {"method", "HEAD"}, {"bodyText", ""}}, "a HEAD request cannot have a body"},
           {{{"url", url}, {"method", "POST"}, {"bodyText", 5}}, "`bodyText` must be text or null"},
           {{{"url", url}, {"method", "POST"}, {"body", b64("x")}, {"bodyText", "x"}},
            "only one of `body`, `bodyText` and `bodyPieces` can be given"},
       }) {
    Answer a = host->call("plugin:http|fetch", args);
    EXPECT_FALSE(a.ok) << args.dump();
    EXPECT_NE(a.error.find(error), std::string::npos) << a.error;
  }
  // Only the accepted request at the top was sent; every one in the loop was refused by `fetch`.
  EXPECT_EQ(server.requests().size(), 1u);
}

TEST_F(HttpServiceTest, ABodyInPiecesSendsAKeptTextOnceAndNamesItLater) {
  server.on("/pieces", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, ""); });
  const std::string url = server.url("/pieces");
  // Stops after `fetch`, which is enough for calls that are expected to be refused.
  auto post = [&](ojson pieces) {
    return host->call("plugin:http|fetch", {{"method", "POST"}, {"url", url}, {"bodyPieces", std::move(pieces)}});
  };
  // Posts the pieces, waits for the head and returns the body that the server saw. Failures come
  // back as text, so a comparison prints the reason for them.
  auto sent = [&](ojson pieces) -> std::string {
    Answer f = post(std::move(pieces));
    if (!f.ok) return "failed: " + f.error;
    Answer head = send(f.value.get<std::uint64_t>());
    if (!head.ok) return "failed: " + head.error;
    return server.requests().back().body;
  };
  // Contains quotes, backslashes and Chinese text, so a kept text that was escaped again or cut
  // would show.
  const std::string tools = R"([{"name":"读文件","schema":"{\"type\":\"object\"}"}])";

  EXPECT_EQ(sent({"{\"a\":", {{"keep", "tools-1"}, {"text", tools}}, "}"}), "{\"a\":" + tools + "}");
  // The text itself is not sent again here; the host puts it in at both places from the copy it
  // kept.
  EXPECT_EQ(sent({"{\"b\":", {{"kept", "tools-1"}}, ",\"c\":", {{"kept", "tools-1"}}, "}"}),
            "{\"b\":" + tools + ",\"c\":" + tools + "}");
  // Kept and named in the same body.
  EXPECT_EQ(sent({{{"keep", "x"}, {"text", "甲"}}, {{"kept", "x"}}}), "甲甲");
  // Taken after the accepted bodies, so that the refusals below can be shown to add nothing.
  const std::size_t requests = server.requests().size();

  // Refused before anything goes out; a refused body keeps none of its texts.
  for (const auto& [args, error] : std::vector<std::pair<ojson, std::string>>{
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", {{{"kept", "never-kept"}}}}},
            "the kept text is gone: never-kept"},
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", {{{"keep", "y"}, {"text", "乙"}}, 5}}},
            "a piece of `bodyPieces` must be text, {keep, text} or {kept}"},
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", {{{"kept", "y"}}}}}, "the kept text is gone: y"},
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", {{{"keep", ""}, {"text", "乙"}}}}},
            "the id of a kept text must be text of 1 to 200 characters"},
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", {{{"keep", "z"}, {"text", 1}}}}},
            "the text of a kept piece must be text"},
           {{{"url", url}, {"method", "POST"}, {"bodyPieces", "abc"}}, "`bodyPieces` must be a list"},
           {{{"url", url}, {"bodyPieces", {"x"}}}, "a GET request cannot have a body"},
           {{{"url", url}, {"method", "POST"}, {"bodyText", "x"}, {"bodyPieces", {"x"}}},
            "only one of `body`, `bodyText` and `bodyPieces` can be given"},
       }) {
    // The order of the cases matters. The second offers `y` in a list that also holds a bad piece,
    // and the third names `y` and finds it gone, so a call keeps its texts only when the whole of
    // it is accepted.
    Answer a = host->call("plugin:http|fetch", args);
    EXPECT_FALSE(a.ok) << args.dump();
    EXPECT_NE(a.error.find(error), std::string::npos) << a.error;
  }
  EXPECT_EQ(server.requests().size(), requests);

  // A page keeps eight texts at most: the one named longest ago goes first.
  for (int i = 0; i < 6; ++i)
    EXPECT_EQ(sent({{{"keep", "k" + std::to_string(i)}, {"text", std::to_string(i)}}}), std::to_string(i));
  // With `tools-1`, `x` and `k0` to `k5` the page now holds its eight texts. Naming `tools-1`
  // makes it the most recent, which leaves `x` as the one named longest ago.
  EXPECT_EQ(sent({{{"kept", "tools-1"}}}), tools);
  // The ninth text pushes out `x`. Without the line before, `tools-1` would have gone instead.
  EXPECT_EQ(sent({{{"keep", "k6"}, {"text", "6"}}}), "6");
  EXPECT_NE(post({{{"kept", "x"}}}).error.find("the kept text is gone: x"), std::string::npos);
  // `k0` is now the oldest of the eight and still there, so exactly one text was dropped.
  EXPECT_EQ(sent({{{"kept", "tools-1"}}, {{"kept", "k0"}}}), tools + "0");

  // A new page (the document replaced) keeps texts of its own.
  host->page->set_alive(false);
  host->page = std::make_shared<TestPage>();
  EXPECT_NE(post({{{"kept", "tools-1"}}}).error.find("the kept text is gone: tools-1"), std::string::npos);
  // The same id holds a different text on the new page, so ids are separate for each page.
  EXPECT_EQ(sent({{{"keep", "tools-1"}, {"text", "新"}}}), "新");
}

TEST_F(HttpServiceTest, KeptTextsAreCheckedAfterTheOtherArgumentsAndBodiesAreMeasuredBeforeTheyAreJoined) {
  server.on("/pieces", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, ""); });
  const std::string url = server.url("/pieces");
  // `more` is merged over the usual arguments, so a case can replace the URL or add an argument
  // and leave the rest alone.
  auto post = [&](ojson pieces, ojson more = ojson::object()) {
    ojson args = {{"method", "POST"}, {"url", url}, {"bodyPieces", std::move(pieces)}};
    args.update(more);
    return host->call("plugin:http|fetch", std::move(args));
  };
  const std::string gone = "invalid args for command fetch: the kept text is gone: ";

  // A call refused for its URL or another argument keeps none of its texts.
  const std::string refused = "http://127.0.0.1:9/";
  // The pieces are valid in this call and the next; only the other argument is wrong. The lookup
  // of `t` after them shows that neither call kept it.
  EXPECT_EQ(post({{{"keep", "t"}, {"text", "x"}}}, {{"url", refused}}).error,
            "url not allowed by the scope of the main window: " + refused);
  EXPECT_EQ(post({{{"keep", "t"}, {"text", "x"}}}, {{"send", "yes"}}).error,
            "invalid args for command fetch: `send` must be true or false");
  EXPECT_EQ(post({{{"kept", "t"}}}).error, gone + "t");

  // A text over what a page can keep is refused, and not kept.
  const std::string big(40u << 20, 'a');
  EXPECT_EQ(post({{{"keep", "big"}, {"text", big}}}).error,
            "invalid args for command fetch: the text to keep as big has 41943040 bytes, more than the 16777216 "
            "bytes a page can keep");
  EXPECT_EQ(post({{{"kept", "big"}}}).error, gone + "big");

  // A body that would pass what one request can carry is refused before it is joined: one
  // small frame naming a kept text many times.
  Answer kept = post({{{"keep", "tools"}, {"text", std::string(8u << 20, 'b')}}});
  ASSERT_TRUE(kept.ok) << kept.error;
  ojson many = ojson::array();
  for (int i = 0; i < 256; ++i) many.push_back({{"kept", "tools"}});
  // 256 * 8388608 = 2147483648, one more than a signed 32-bit number can hold, so the sum needs a
  // wider type. It has to be worked out from the lengths, before 2 GiB are allocated.
  EXPECT_EQ(post(many).error,
            "invalid args for command fetch: the body has 2147483648 bytes, more than the 67108864 bytes one request "
            "can carry");
  // The same with a text kept in that call: refused, and the new text not kept.
  many.push_back({{"keep", "more"}, {"text", "c"}});
  EXPECT_NE(post(many).error.find("the body has 2147483649 bytes"), std::string::npos);
  EXPECT_EQ(post({{{"kept", "more"}}}).error, gone + "more");
  // Eight times the text is within the bound and goes out whole.
  Answer f = post(ojson::array({{{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}},
                                {{"kept", "tools"}}}));
  ASSERT_TRUE(f.ok) << f.error;
  ASSERT_TRUE(send(f.value.get<std::uint64_t>()).ok);
  // The first request to reach the server: the call that kept `tools` was accepted but not sent,
  // and the others were refused.
  ASSERT_EQ(server.requests().size(), 1u);
  // 8 * 8 MiB = 67108864 bytes, exactly the bound, so a body of that size is still allowed.
  EXPECT_EQ(server.requests().back().body.size(), std::size_t{64} << 20);
}

TEST_F(HttpServiceTest, ABodyWithoutContentTypeGetsNoneMadeUp) {
  server.on("/raw", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, ""); });
  auto rid = fetch({{"method", "PUT"}, {"url", server.url("/raw")}, {"body", b64(std::string("\x01\x02", 2))}});
  ASSERT_TRUE(send(rid).ok);
  auto seen = server.requests().at(0);
  EXPECT_EQ(seen.method, "PUT");
  EXPECT_EQ(seen.body, std::string("\x01\x02", 2));
  // The empty text stands for a missing header: the service does not guess a type for bytes that
  // the page sent without one.
  EXPECT_EQ(seen.header("Content-Type"), "");
}

TEST_F(HttpServiceTest, TransportFailuresAndMisuseAreClearErrors) {
  // Nothing listens on the port of a closed server.
  unsigned short dead_port;
  {
    TestServer gone;
    dead_port = gone.port();
  }
  // The closed port is put in the scope, so that the failure comes from the connection and not
  // from the scope check.
  TestApp open_host({fw::make_http_service}, {"http://127.0.0.1:" + std::to_string(dead_port)});
  Answer f = open_host.call("plugin:http|fetch", {{"url", "http://127.0.0.1:" + std::to_string(dead_port) + "/"}});
  ASSERT_TRUE(f.ok);
  Answer s = open_host.call("plugin:http|fetch_send", {{"rid", f.value}});
  EXPECT_FALSE(s.ok);
  EXPECT_NE(s.error.find("onnect"), std::string::npos) << s.error;

  struct Bad {
    ojson args;
    const char* error_part;
  };
  const std::string url = server.url("/x");
  // Each case breaks one rule and looks for a telling part of the message. The first would add a
  // header line of its own if the line break in its value were passed on.
  for (const auto& c : std::vector<Bad>{
           {{{"url", url}, {"headers", {{"X-A", "1\r\nInjected: yes"}}}}, "line break"},
           {{{"url", url}, {"headers", {{"Bad Name", "v"}}}}, "invalid header name"},
           {{{"url", url}, {"body", b64("x")}}, "a GET request cannot have a body"},
           {{{"url", url}, {"method", "TRACE"}}, "cannot be used"},
           {{{"url", url}, {"redirect", "error"}}, "`redirect`"},
           {{{"url", url}, {"method", "POST"}, {"body", "%%%"}}, "Base64"},
           {{{"url", "file:///etc/passwd"}}, "only http and https"},
           {{{"url", 5}}, "`url` must be a string"},
       }) {
    Answer a = host->call("plugin:http|fetch", c.args);
    EXPECT_FALSE(a.ok) << c.args.dump();
    EXPECT_NE(a.error.find(c.error_part), std::string::npos) << a.error;
  }
  // All of these were refused by `fetch` itself, before the server was contacted.
  EXPECT_EQ(server.connections(), 0);

  EXPECT_EQ(send(999999).error, "no HTTP request with id 999999");
  // An id given as text is refused, even if it looks like a number.
  EXPECT_NE(host->call("plugin:http|fetch_send", {{"rid", "1"}}).error.find("`rid`"), std::string::npos);
  // Registered only now, as nothing above was meant to reach this path.
  server.on("/x", [](TestServer::Exchange& ex) { ex.reply(200, "OK", {}, "x"); });
  auto rid = fetch({{"url", url}});
  // The request exists but has not been sent, so reading its body is an error and not an empty
  // body.
  EXPECT_NE(read(rid).error.find("has no response yet"), std::string::npos);
  ASSERT_TRUE(send(rid).ok);
  EXPECT_NE(send(rid).error.find("has already been sent"), std::string::npos);
  // The early read and the second send did no lasting harm: the body can still be read in full.
  EXPECT_EQ(read_all(rid), "x");
}

TEST_F(HttpServiceTest, ATransferWhosePageIsGoneIsStopped) {
  std::atomic<bool> closed{false};
  server.on("/forever", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {});
    ex.chunk("x");
    closed = ex.wait_client_close();
  });
  auto rid = fetch({{"url", server.url("/forever")}});
  ASSERT_TRUE(send(rid).ok);
  // No cancel is called. The service itself has to notice that the page is gone, or the transfer
  // would run on with nobody to read it.
  host->page->set_alive(false);
  EXPECT_TRUE(eventually([&] { return closed.load(); }));
}

// fetch_save_body: the host writes the body into a file inside the file-system scope.
class HttpSaveBody : public HttpServiceTest {
 protected:
  // A folder that the host may write to. This gives only the path, so each test has to create the
  // folder before it saves there.
  stdfs::path folder() const { return host->dir.path / "home/Documents/kelvro/downloads"; }
  // Reads a whole file as raw bytes. A file that cannot be opened gives an empty text.
  static std::string slurp(const stdfs::path& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(f), {});
  }
};

TEST_F(HttpSaveBody, TheWholeBodyLandsInTheFileWithProgressOnTheChannel) {
  std::string big(3u << 20, '\0');
  std::mt19937 rng(11);
  for (auto& c : big) c = static_cast<char>(rng());
  server.on("/big", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {{"Content-Type", "application/octet-stream"}});
    // `substr` stops at the end of the data: 3145728 bytes make 31 chunks of 100000 and a last one
    // of 45728.
    for (std::size_t at = 0; at < big.size(); at += 100000) ex.chunk(std::string_view(big).substr(at, 100000));
    ex.end_chunks();
  });
  stdfs::create_directories(folder());
  // The file exists beforehand, so the comparison below would fail if the service appended to it.
  spit(folder() / "big.tmp", "old contents that are replaced");
  auto rid = fetch({{"url", server.url("/big")}});
  ASSERT_TRUE(send(rid).ok);
  auto saved =
      host->call("plugin:http|fetch_save_body",
                 {{"rid", rid}, {"path", (folder() / "big.tmp").string()}, {"onProgress", {{"__channel__", 7}}}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(fw::dump_compact(saved.value), R"({"bytes":3145728,"complete":true})");
  EXPECT_TRUE(slurp(folder() / "big.tmp") == big);
  auto progress = host->page->messages(7);
  ASSERT_GE(progress.size(), 2u);
  // Progress has to stay within the total, but the last message need not match it; the final count
  // is in the answer.
  EXPECT_LE(progress.back()["bytes"].get<std::uint64_t>(), big.size());
  // Saving uses up the body, so a later read gets the end and not the data again.
  EXPECT_EQ(read(rid).value["done"], true) << "the request has ended";
}

TEST_F(HttpSaveBody, ABodyPastTheLimitStopsTheTransfer) {
  server.on("/long", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {});
    // Up to 2000000 bytes are offered against a limit of 50000, so the limit is passed early in
    // the body.
    for (int i = 0; i < 200; ++i) ex.chunk(std::string(10000, 'x'));
    ex.end_chunks();
  });
  stdfs::create_directories(folder());
  auto rid = fetch({{"url", server.url("/long")}});
  ASSERT_TRUE(send(rid).ok);
  auto saved = host->call("plugin:http|fetch_save_body",
                          {{"rid", rid}, {"path", (folder() / "long.tmp").string()}, {"limit", 50000}});
  ASSERT_TRUE(saved.ok) << saved.error;
  // Passing the limit is not an error: the call succeeds, and `complete` tells the caller that the
  // file is only a part.
  EXPECT_EQ(saved.value["complete"], false);
  // `bytes` counts what was received, including the piece that passed the limit, so it can be
  // larger than the file.
  EXPECT_GT(saved.value["bytes"].get<std::uint64_t>(), 50000u);
  EXPECT_LE(stdfs::file_size(folder() / "long.tmp"), 50000u) << "nothing past the limit is written";
}

TEST_F(HttpSaveBody, PathsOutsideTheScopeAndLinksAreRefusedAndACancelEndsTheSave) {
  server.on("/slow", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {});
    ex.chunk("first");
    ex.wait_client_close();
  });
  stdfs::create_directories(folder());
  // Beside the Documents folder and not in it, so outside the scope. It has contents, so that any
  // write to it would show.
  auto outside = host->dir.path / "home/elsewhere.txt";
  spit(outside, "kept");
  // The link's own path lies within the scope and only its target does not, so checking the path
  // alone would not protect the file.
  stdfs::create_symlink(outside, folder() / "link.tmp");
  auto rid = fetch({{"url", server.url("/slow")}});
  ASSERT_TRUE(send(rid).ok);
  // This refusal and the next leave the request as it was: the same id is used for the save that
  // follows.
  auto refused = host->call("plugin:http|fetch_save_body", {{"rid", rid}, {"path", outside.string()}});
  EXPECT_EQ(refused.error, "path not allowed by the scope of the main window: " + outside.string());
  auto link = host->call("plugin:http|fetch_save_body", {{"rid", rid}, {"path", (folder() / "link.tmp").string()}});
  EXPECT_FALSE(link.ok);
  EXPECT_EQ(slurp(outside), "kept") << "a link is never followed";

  auto waiting =
      host->call_async("plugin:http|fetch_save_body", {{"rid", rid}, {"path", (folder() / "slow.tmp").string()}});
  // The server sends one piece and then waits, so the save cannot finish by itself and has to end
  // through this cancel.
  EXPECT_TRUE(host->call("plugin:http|fetch_cancel_body", {{"rid", rid}}).ok);
  auto cancelled = await_answer(waiting);
  EXPECT_EQ(cancelled.error, "HTTP request " + std::to_string(rid) + " was cancelled");
  // The path is a permitted one, so the error concerns the id alone.
  auto unknown = host->call("plugin:http|fetch_save_body", {{"rid", 999}, {"path", (folder() / "x.tmp").string()}});
  EXPECT_EQ(unknown.error, "no HTTP request with id 999");
}

// The bounds every save has, lowered for the test as the headless host lowers them.
class HttpSaveBounds : public HttpSaveBody {
 protected:
  // Replaces the host that the base class has already built, as these options are given when a
  // host is made. The server stays the same. The folder is created last, because its path depends
  // on the new host's directory.
  HttpSaveBounds() {
    host = std::make_unique<TestApp>(
        std::vector<fw::AppBuilder::ServiceFactory>{fw::make_http_service}, std::vector<std::string>{server.origin()},
        std::map<std::string, std::string>{
            {"headless", "1"}, {"http-save-limit", "100000"}, {"http-save-idle-ms", "300"}});
    stdfs::create_directories(folder());
  }
};

TEST_F(HttpSaveBounds, AnEndlessBodyStopsAtTheServicesLimitWithoutOneOfTheCaller) {
  server.on("/endless", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {});
    // As much as 1000000000 bytes, far beyond the 100000 set for the service, yet finite, so the
    // handler ends in any case.
    for (int i = 0; i < 100000; ++i) ex.chunk(std::string(10000, 'x'));
    ex.end_chunks();
  });
  auto rid = fetch({{"url", server.url("/endless")}});
  ASSERT_TRUE(send(rid).ok);
  // No `limit` is given, so only the service's own bound can stop this save.
  auto saved = host->call("plugin:http|fetch_save_body", {{"rid", rid}, {"path", (folder() / "endless.tmp").string()}});
  ASSERT_TRUE(saved.ok) << saved.error;
  EXPECT_EQ(saved.value["complete"], false);
  EXPECT_LE(stdfs::file_size(folder() / "endless.tmp"), 100000u);
}

TEST_F(HttpSaveBounds, ABodyThatSendsNothingEndsTheSave) {
  server.on("/stalled", [&](TestServer::Exchange& ex) {
    ex.start_chunked(200, {});
    ex.chunk("first");
    // Keeps the connection open without sending anything, so the save has neither data nor an end
    // to act on.
    ex.wait_client_close();
  });
  auto rid = fetch({{"url", server.url("/stalled")}});
  ASSERT_TRUE(send(rid).ok);
  auto saved = host->call("plugin:http|fetch_save_body", {{"rid", rid}, {"path", (folder() / "stalled.tmp").string()}});
  // Silence is a failure, unlike passing the limit, which is answered as a success with `complete`
  // false.
  EXPECT_FALSE(saved.ok);
  // The message carries the configured 300 milliseconds and the five bytes of `first` that had
  // arrived.
  EXPECT_EQ(saved.error, "服务器 300 毫秒没有再发来数据,下载已停止,请稍后重试或换一个下载地址。详情:已收到 5 字节");
  // What arrived before the stop stays in the file; the failed save does not remove it.
  EXPECT_EQ(slurp(folder() / "stalled.tmp"), "first");
}

}  // namespace
}  // namespace kelvro::test
