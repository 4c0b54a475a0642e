/*
 * Runs the backend as a child process and talks to it over HTTP or plain TCP on behalf of the
 * tests. Backend spawns the program, learns its URL from the first line on standard output, and
 * ends the process when destroyed. The request helpers each use a fresh libcurl handle and block
 * until the transfer ends; streamed replies are cut into events while they arrive. control, signIn
 * and waitForRequest build on these helpers and rely on the shared test token and SMS code.
 */
#include "backend_client.hpp"

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <chrono>
#include <csignal>
#include <cstring>
#include <stdexcept>
#include <thread>

// POSIX leaves it to the program to declare this; it hands the test's own environment to the
// child.
extern char** environ;

namespace kbt {

namespace {

// libcurl's global set-up is best done before other threads exist, so a static object does it
// before main starts.
struct CurlInit {
  CurlInit() { curl_global_init(CURL_GLOBAL_DEFAULT); }
};
CurlInit curlInit;

// Starts the backend with the given descriptors as standard output and standard error; a negative
// one leaves that stream inherited. The caller must reap the returned process.
pid_t spawnBackend(const std::vector<std::string>& args, int stdoutFd, int stderrFd) {
  std::vector<std::string> argv = {KELVRO_BACKEND_BIN};
  argv.insert(argv.end(), args.begin(), args.end());
  std::vector<char*> cargv;
  // The pointers refer to the strings in argv, so argv must not change from here until the spawn
  // is done. The list has to end with a null pointer.
  for (auto& a : argv) cargv.push_back(a.data());
  cargv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // The duplicate made by dup2 survives the exec, while the caller's close-on-exec originals
  // vanish in the child.
  if (stdoutFd >= 0) posix_spawn_file_actions_adddup2(&fa, stdoutFd, 1);
  if (stderrFd >= 0) posix_spawn_file_actions_adddup2(&fa, stderrFd, 2);
  pid_t pid = -1;
  int rc = posix_spawn(&pid, cargv[0], &fa, nullptr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // posix_spawn returns the error number itself, so rc is used here and not errno.
  if (rc != 0) throw std::runtime_error(std::string("posix_spawn failed: ") + std::strerror(rc));
  return pid;
}

double msSince(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
}

}  // namespace

Backend::Backend(std::vector<std::string> extraArgs, bool defaults, const std::string& stderrPath) {
  std::vector<std::string> args = {"--port", "0"};
  if (defaults) {
    args.insert(args.end(), {"--control-token", kControlToken, "--sms-code", kSmsCode, "--chunk-delay-ms", "0"});
  }
  args.insert(args.end(), extraArgs.begin(), extraArgs.end());
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  int errFd = stderrPath.empty() ? -1 : open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  pid_ = spawnBackend(args, fds[1], errFd);
  // The child must hold the only write end; otherwise a backend that dies early would not give end
  // of file, and the loop would run its full 15 seconds.
  close(fds[1]);
  if (errFd >= 0) close(errFd);
  std::string line;
  auto t0 = std::chrono::steady_clock::now();
  // The ready line may arrive in pieces, so text is gathered until a newline. The 200 ms poll lets
  // the time limit be checked even when nothing arrives.
  while (line.find('\n') == std::string::npos && msSince(t0) < 15000) {
    pollfd p{fds[0], POLLIN, 0};
    if (poll(&p, 1, 200) <= 0) continue;
    char buf[256];
    ssize_t n = read(fds[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<std::size_t>(n));
  }
  close(fds[0]);
  const std::string prefix = "KELVRO_BACKEND ";
  auto nl = line.find('\n');
  if (nl == std::string::npos || line.compare(0, prefix.size(), prefix) != 0) {
    // A destructor doesn't run when its constructor throws, so the child has to be ended here.
    stop();
    throw std::runtime_error("kelvro-backend did not print its ready line: " + line);
  }
  // Takes what lies between the 15-character prefix and the newline.
  url_ = line.substr(prefix.size(), nl - prefix.size());
}

Backend::~Backend() { stop(); }

bool Backend::alive() const {
  if (pid_ <= 0) return false;
  int status = 0;
  // With WNOHANG, 0 means that the child exists and has not changed state, so it is still running.
  return waitpid(pid_, &status, WNOHANG) == 0;
}

// Gives the child 10 seconds to end after SIGTERM, then kills it. Resetting pid_ makes a further
// call return -1 at once, so the destructor may follow an explicit stop. A child ended by a signal
// also gives -1.
int Backend::stop() {
  if (pid_ <= 0) return -1;
  kill(pid_, SIGTERM);
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (waitpid(pid_, &status, WNOHANG) == 0) {
    if (msSince(t0) > 10000) {
      kill(pid_, SIGKILL);
      // SIGKILL can't be ignored, so this wait may block; it also reaps the child.
      waitpid(pid_, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  pid_ = -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

int runBackendExpectingExit(const std::vector<std::string>& args, std::string* stderrText) {
  char path[] = "/tmp/kelvro-backend-stderr-XXXXXX";
  // A file takes any amount of error text, whereas a pipe that is read only after the exit could
  // fill up and block the child. mkstemp replaces the X characters in path, which unlink needs
  // later.
  int errFd = mkstemp(path);
  int devnull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  pid_t pid = spawnBackend(args, devnull, errFd);
  close(devnull);
  int status = 0;
  auto t0 = std::chrono::steady_clock::now();
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (msSince(t0) > 10000) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (stderrText) {
    // The child shares this descriptor's file offset, which its writes have moved to the end;
    // without the rewind nothing would be read.
    lseek(errFd, 0, SEEK_SET);
    char buf[4096];
    ssize_t n;
    stderrText->clear();
    while ((n = read(errFd, buf, sizeof buf)) > 0) stderrText->append(buf, static_cast<std::size_t>(n));
  }
  close(errFd);
  unlink(path);
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

json HttpReply::bodyJson() const {
  // Parsing without exceptions turns a body that isn't JSON into null. Indexing that null with a
  // key gives null again, so a test sees a failed comparison instead of a parse error.
  json j = json::parse(body, nullptr, false);
  return j.is_discarded() ? json() : j;
}

json SseEvent::dataJson() const {
  json j = json::parse(data, nullptr, false);
  return j.is_discarded() ? json() : j;
}

std::string StreamReply::text() const {
  std::string out;
  for (const auto& e : events) {
    if (e.name == "text") out += e.dataJson().value("text", "");
  }
  return out;
}

namespace {

size_t collect(char* ptr, size_t size, size_t n, void* user) {
  // libcurl takes a return value other than the number of bytes offered as an error and ends the
  // transfer.
  static_cast<std::string*>(user)->append(ptr, size * n);
  return size * n;
}

// Gets one header line per call. "Content-Type: text/plain\r\n" is stored as "content-type" with
// "text/plain"; the status line has no colon and is skipped. When a name repeats, the last value
// wins.
size_t collectHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* headers = static_cast<std::map<std::string, std::string>*>(user);
  std::string line(ptr, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    std::string value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ')) value.erase(0, 1);
    while (!value.empty() && (value.back() == '\r' || value.back() == '\n')) value.pop_back();
    (*headers)[name] = value;
  }
  return size * n;
}

curl_slist* headerList(const std::vector<std::string>& headers) {
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // An empty value removes the Expect header that libcurl may add to larger bodies, which would
  // make it wait for an interim reply. The caller frees the list after the transfer.
  list = curl_slist_append(list, "Expect:");
  return list;
}

}  // namespace

HttpReply send(const HttpRequest& req) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_slist* list = headerList(req.headers);
  curl_easy_setopt(c, CURLOPT_URL, req.url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
  if (req.hasBody) {
    // libcurl keeps only the pointer, so req must outlive the transfer. The explicit size lets the
    // body hold zero bytes.
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, req.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, collectHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &reply.headers);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, req.timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  // If no response arrives, status stays 0 and curlCode tells why.
  reply.curlCode = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

HttpReply get(const std::string& url, std::vector<std::string> headers) {
  HttpRequest r;
  r.url = url;
  r.headers = std::move(headers);
  return send(r);
}

HttpReply postRaw(const std::string& url, const std::string& body, std::vector<std::string> headers) {
  HttpRequest r;
  r.method = "POST";
  r.url = url;
  r.body = body;
  r.hasBody = true;
  r.headers = std::move(headers);
  r.headers.push_back("Content-Type: application/json");
  return send(r);
}

HttpReply postJson(const std::string& url, const json& body, std::vector<std::string> headers) {
  return postRaw(url, body.dump(), std::move(headers));
}

HttpReply postFile(const std::string& url, const std::string& field, const std::string& filename,
                   const std::string& content, std::vector<std::string> headers) {
  HttpReply reply;
  CURL* c = curl_easy_init();
  curl_mime* mime = curl_mime_init(c);
  curl_mimepart* part = curl_mime_addpart(mime);
  curl_mime_name(part, field.c_str());
  curl_mime_filename(part, filename.c_str());
  curl_mime_type(part, "application/zip");
  // libcurl copies the content here, and the explicit length keeps binary data whole. The
  // multipart Content-Type with its boundary comes from libcurl, so the headers should not set
  // one.
  curl_mime_data(part, content.data(), content.size());
  curl_slist* list = headerList(headers);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_MIMEPOST, mime);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &reply.body);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, 15000L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  reply.curlCode = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  curl_slist_free_all(list);
  curl_mime_free(mime);
  curl_easy_cleanup(c);
  return reply;
}

std::string bearer(const std::string& token) { return "Authorization: Bearer " + token; }

namespace {

// What the callbacks share during one streamed request. pending holds received bytes that don't
// yet form a whole event; stopAfter 0 means no limit.
struct StreamState {
  StreamReply* reply;
  std::chrono::steady_clock::time_point t0;
  std::string pending;
  std::size_t stopAfter = 0;
  CURL* curl = nullptr;
};

// Moves the finished events from pending to the reply and leaves an unfinished tail for the next
// call. With "event: text\ndata: 1\n\neve" it adds one event and keeps "eve".
void parseEvents(StreamState& s) {
  for (;;) {
    auto end = s.pending.find("\n\n");
    if (end == std::string::npos) return;
    std::string block = s.pending.substr(0, end);
    s.pending.erase(0, end + 2);
    SseEvent ev;
    ev.atMs = msSince(s.t0);
    bool any = false;
    std::size_t start = 0;
    while (start <= block.size()) {
      auto nl = block.find('\n', start);
      std::string line = block.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
      if (!line.empty() && line.back() == '\r') line.pop_back();
      if (line.rfind("event:", 0) == 0) {
        // Drops at most one space after the colon: the name starts at 7 in "event: text" and at 6
        // in "event:text".
        ev.name = line.substr(line.size() > 6 && line[6] == ' ' ? 7 : 6);
        any = true;
      } else if (line.rfind("data:", 0) == 0) {
        // Several data lines in one event are joined with newlines, as server-sent events require.
        if (!ev.data.empty()) ev.data += "\n";
        ev.data += line.substr(line.size() > 5 && line[5] == ' ' ? 6 : 5);
        any = true;
      }
      if (nl == std::string::npos) break;
      start = nl + 1;
    }
    // Blocks with neither an event nor a data line, such as keep-alive comments, are not recorded.
    if (any) s.reply->events.push_back(ev);
  }
}

size_t streamWrite(char* ptr, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamState*>(user);
  if (s->reply->headAtMs < 0) s->reply->headAtMs = msSince(s->t0);
  s->reply->body.append(ptr, size * n);
  s->pending.append(ptr, size * n);
  parseEvents(*s);
  // Returning 0 makes libcurl drop the connection and report a write error, so curlCode is not 0
  // after a wanted stop. One chunk can hold several events, so more than stopAfter may be
  // recorded.
  if (s->stopAfter > 0 && s->reply->events.size() >= s->stopAfter) return 0;  // abort: the client goes away
  return size * n;
}

size_t streamHeader(char* ptr, size_t size, size_t n, void* user) {
  auto* s = static_cast<StreamState*>(user);
  std::string line(ptr, size * n);
  // The blank line ends the response head. Only the first time is kept; streamWrite fills it in if
  // it is still unset when body data arrives.
  if (line == "\r\n" && s->reply->headAtMs < 0) s->reply->headAtMs = msSince(s->t0);
  return size * n;
}

}  // namespace

StreamReply stream(const std::string& url, const json& body, std::vector<std::string> headers, long timeoutMs,
                   std::size_t stopAfterEvents) {
  StreamReply reply;
  StreamState state{&reply, std::chrono::steady_clock::now(), "", stopAfterEvents, nullptr};
  CURL* c = curl_easy_init();
  state.curl = c;
  headers.push_back("Content-Type: application/json");
  headers.push_back("Accept: text/event-stream");
  curl_slist* list = headerList(headers);
  std::string payload = body.dump();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, payload.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(payload.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, streamWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &state);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, streamHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &state);
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, timeoutMs);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  reply.curlCode = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &reply.status);
  // Closes a last event that came without its blank line, so whatever is left in pending is still
  // looked at once the transfer is over.
  state.pending += "\n\n";
  parseEvents(state);
  curl_slist_free_all(list);
  curl_easy_cleanup(c);
  return reply;
}

json control(const Backend& b, const std::string& method, const std::string& path, const json& body) {
  HttpRequest r;
  r.method = method;
  r.url = b.url() + path;
  r.headers = {std::string("X-Kelvro-Control-Token: ") + kControlToken, "Content-Type: application/json"};
  if (!body.is_null()) {
    r.body = body.dump();
    r.hasBody = true;
  }
  HttpReply reply = send(r);
  // EXPECT is used because ASSERT can't return from a function with a result. The test goes on
  // after a failure, and a reply without data gives null.
  EXPECT_EQ(reply.status, 200) << method << " " << path << ": " << reply.body;
  return reply.bodyJson().value("data", json());
}

// Verifies directly with the fixed code and sends no SMS first, so the server must run with
// kSmsCode. On failure the tokens are left empty and the test is marked failed.
Session signIn(const Backend& b, const std::string& phone) {
  HttpReply r =
      postJson(b.url() + "/api/auth/verify", {{"phone", phone}, {"code", kSmsCode}, {"deviceId", "test-device"}});
  EXPECT_EQ(r.status, 200) << r.body;
  json d = r.bodyJson()["data"];
  return Session{d.value("accessToken", ""), d.value("refreshToken", ""), d.value("user", json::object())};
}

// Looks at the newest logged request every 20 ms. On a timeout it returns the last one seen even
// though pred refused it, or null if there was none, so callers must check the result themselves.
json waitForRequest(const Backend& b, const std::string& path, const std::function<bool(const json&)>& pred,
                    int timeoutMs) {
  auto t0 = std::chrono::steady_clock::now();
  json last;
  for (;;) {
    json reqs = control(b, "GET", "/__control/requests?path=" + path)["requests"];
    if (!reqs.empty()) {
      last = reqs.back();
      if (pred(last)) return last;
    }
    if (msSince(t0) > timeoutMs) return last;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

std::string sha256Hex(const std::string& data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), digest, &len, EVP_sha256(), nullptr);
  static const char* hex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < len; ++i) {
    // Each byte gives two digits, high half first: 0xaf becomes "af", and the 32 bytes of SHA-256
    // become 64 characters.
    out.push_back(hex[digest[i] >> 4]);
    out.push_back(hex[digest[i] & 15]);
  }
  return out;
}

int connectRaw(const std::string& url) {
  // The last colon is the one before the port; the first belongs to the scheme. The host in the
  // URL is not used, since the connection goes to the loopback address. The caller closes the
  // returned descriptor.
  auto colon = url.rfind(':');
  int port = std::stoi(url.substr(colon + 1));
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

bool writeRaw(int fd, const std::string& data) {
  std::size_t off = 0;
  while (off < data.size()) {
    // The leading :: picks the socket call over this namespace's own send. MSG_NOSIGNAL turns a
    // closed peer into an error instead of a signal that would end the test, and the offset
    // handles partial writes.
    ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n <= 0) return false;
    off += static_cast<std::size_t>(n);
  }
  return true;
}

std::string readUntilClosed(int fd, int timeoutMs, bool* closed) {
  std::string out;
  *closed = false;
  auto t0 = std::chrono::steady_clock::now();
  while (msSince(t0) < timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 100) <= 0) continue;
    char buf[4096];
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    // A reset counts as closed just like an orderly end. When time runs out first, closed stays
    // false and the text so far is returned.
    if (n <= 0) {
      *closed = true;
      break;
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace kbt
