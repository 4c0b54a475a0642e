// The updater service ("updater"): asks the configured endpoint for a newer release, downloads
// its package with progress events, checks the package's minisign signature against the
// configured public key and installs it over the running executable. docs/updater.md gives
// the release description and the package format.
//
//   check                 {}               -> null | {version, currentVersion, date, body, rid}
//   download              {rid, onEvent}   -> null (events Started, Progress, Finished)
//   install               {rid}            -> null once the new executable is in place
//   download_and_install  {rid, onEvent}   -> both
//   restart               {}               -> null; starts the installed program and closes
//                                             the window, which ends this one (the headless
//                                             host only records it: headless_updater_restarts)
#include "http/curl_engine.hpp"
#include "minisign.hpp"
#include "services.hpp"
#include "updater_package.hpp"

#include "kelvro/fw/command_service.hpp"
#include "kelvro/fw/guarded.hpp"

#include <sodium.h>

#include <map>

namespace kelvro::fw {

namespace {

// 512 MiB for the compressed package; install_package allows four times that, 2 GiB, once it is
// unpacked.
constexpr std::size_t kMaxPackageBytes = std::size_t(512) << 20;
constexpr std::size_t kMaxDescriptionBytes = std::size_t(4) << 20;
// Limits how many found updates stay in memory, since each may hold a whole package.
constexpr std::size_t kKeptUpdates = 8;

#if defined(__x86_64__)
constexpr const char* kArch = "x86_64";
#elif defined(__aarch64__)
constexpr const char* kArch = "aarch64";
#elif defined(__i386__)
constexpr const char* kArch = "i686";
#elif defined(__arm__)
constexpr const char* kArch = "armv7";
#else
constexpr const char* kArch = "unknown";
#endif
constexpr const char* kTarget = "linux";

// An update found by `check`, kept in memory until it is installed or replaced.
struct PendingUpdate {
  std::string version;
  std::string url;
  std::string signature;
  Mutex mu;
  // True from the start of fetch_package until it ends in any way; it bars a second download and
  // an install meanwhile.
  bool downloading GUARDED_BY(mu) = false;
  // Empty until a download has passed its signature check, and emptied again when a new download
  // begins.
  std::optional<std::string> package GUARDED_BY(mu);  // the downloaded (compressed) bytes, signature checked
};

// Status 0 means that there was no usable reply; `check` relies on it to move on to the next
// endpoint.
struct Fetched {
  long status = 0;
  net::HeaderList headers;
  std::string body;
};

// Collects one reply body (up to a limit) and reports its head and pieces on the way.
class CollectSink : public net::TransferSink, public std::enable_shared_from_this<CollectSink> {
 public:
  using Done = std::function<void(std::optional<std::string> error, Fetched result)>;
  // `on_head` and `on_piece` may be empty, but `done` is called without a test and must be set.
  CollectSink(std::size_t max, std::string too_large, std::function<void(const net::ResponseHead&)> on_head,
              std::function<void(std::size_t)> on_piece, Done done)
      : max_(max),
        too_large_(std::move(too_large)),
        on_head_(std::move(on_head)),
        on_piece_(std::move(on_piece)),
        done_(std::move(done)) {}

  // Filled in by the task that starts the transfer; the abort in data() needs it.
  net::Engine::Id id = 0;

  void head(const net::ResponseHead& h) override {
    result_.status = h.status;
    result_.headers = h.headers;
    if (on_head_) on_head_(h);
  }
  bool data(std::string_view piece) override {
    // Once the limit is passed, further pieces are dropped, so the body never grows beyond `max_`.
    if (over_) return true;
    if (result_.body.size() + piece.size() > max_) {
      over_ = true;
      auto self = shared_from_this();
      // The abort is posted instead of being called from within this callback, and `self` keeps
      // the sink alive until the task has run.
      net::Engine::instance().post([self] {
        net::Engine::instance().abort(self->id);
        self->complete(self->too_large_);
      });
      return true;
    }
    result_.body.append(piece);
    if (on_piece_) on_piece_(piece.size());
    return true;
  }
  void finished(std::optional<std::string> error) override { complete(std::move(error)); }

 private:
  void complete(std::optional<std::string> error) {
    // Both the size limit and the normal end lead here. Only the first call counts, because the
    // awaiting coroutine may be resumed just once and `result_` is moved away.
    if (completed_) return;
    completed_ = true;
    done_(std::move(error), std::move(result_));
  }
  std::size_t max_;
  std::string too_large_;
  std::function<void(const net::ResponseHead&)> on_head_;
  std::function<void(std::size_t)> on_piece_;
  Done done_;
  Fetched result_;
  bool over_ = false;
  bool completed_ = false;
};

// One GET through the engine, awaited without blocking a worker.
awaitable<Fetched> http_get(net::RequestSpec spec, std::size_t max, std::string too_large,
                            std::function<void(const net::ResponseHead&)> on_head = {},
                            std::function<void(std::size_t)> on_piece = {}) {
  // The caller's executor is remembered so that the coroutine resumes there and not inside the
  // engine's callback.
  auto ex = co_await asio::this_coro::executor;
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, Fetched)>(
      [&](auto handler) {
        // The handler can only be moved, whereas std::function needs a copyable callable, so it is
        // shared through a pointer.
        auto h = std::make_shared<decltype(handler)>(std::move(handler));
        auto sink =
            std::make_shared<CollectSink>(max, too_large, std::move(on_head), std::move(on_piece),
                                          [h, ex](std::optional<std::string> err, Fetched r) {
                                            asio::post(ex, [h, err = std::move(err), r = std::move(r)]() mutable {
                                              // An error becomes an exception at the caller's
                                              // co_await. A reply with an HTTP error status is no
                                              // error here, so callers test the status themselves.
                                              if (err)
                                                (*h)(std::make_exception_ptr(std::runtime_error(*err)), Fetched{});
                                              else
                                                (*h)(nullptr, std::move(r));
                                            });
                                          });
        // Starting the transfer and storing its id happen in one posted task, on the same engine
        // queue that later takes the abort.
        net::Engine::instance().post([sink, spec = std::move(spec)]() mutable {
          sink->id = net::Engine::instance().start(std::move(spec), sink);
        });
      },
      use_awaitable);
}

// Continues behind the inserted text, so a replacement that contains `from` is not expanded again.
// `from` must not be empty: it would match at each position and the loop would not end.
std::string replace_all(std::string s, std::string_view from, std::string_view to) {
  for (std::size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size())
    s.replace(pos, from.size(), to);
  return s;
}

// Accepts signed integers too when they are not negative; -1 would otherwise turn into a huge
// unsigned id.
std::uint64_t rid_arg(const ServiceCall& c) {
  auto it = c.args.find("rid");
  if (it == c.args.end() || !(it->is_number_unsigned() || (it->is_number_integer() && it->get<long long>() >= 0)))
    throw ServiceError("invalid args for command " + c.command + ": `rid` must be a non-negative integer");
  return it->get<std::uint64_t>();
}

class UpdaterService : public CommandService {
 public:
  explicit UpdaterService(App& app) : CommandService("updater"), app_(app) {
    const auto& cfg = app.context().updater;
    endpoints_ = cfg.endpoints;
    pubkey_b64_ = cfg.pubkey;
    version_ = app.context().version;
    // The overrides apply to the headless host only; a normal run takes its endpoints, key and
    // version from the app's context. The endpoint option replaces the whole configured list.
    if (app.headless()) {
      if (auto v = app.option("app-version")) version_ = *v;
      if (auto e = app.option("updater-endpoint")) endpoints_ = {*e};
      if (auto k = app.option("updater-pubkey")) pubkey_b64_ = *k;
      if (auto p = app.option("updater-install-path")) install_path_ = *p;
      ca_file_ = app.option("http-test-ca").value_or("");
    }
    on_async("check", [this](ServiceCall& c) { return check(c); });
    on_async("download", [this](ServiceCall& c) { return download(c); });
    on_async("install", [this](ServiceCall& c) { return install(c); });
    on_async("download_and_install", [this](ServiceCall& c) { return download_and_install(c); });
    on("restart", [this](ServiceCall&) {
      restart();
      return ojson(nullptr);
    });
    if (app.headless()) {
      app.register_headless_command("headless_updater_restarts", [this](HostCall& call) {
        Lock lk(mu_);
        call.reply(Answer::success(ojson(restarts_)));
        return true;
      });
    }
  }

 private:
  // Asks the endpoints in order, and the first usable reply settles the result, even when it says
  // that there is no update or its description turns out invalid. If none replies usably, the
  // error of the last one tried is thrown.
  awaitable<ojson> check(ServiceCall&) {
    if (endpoints_.empty()) throw ServiceError("检查更新失败:配置中没有更新地址");
    std::string last_error;
    for (const auto& tmpl : endpoints_) {
      Fetched r = co_await ask_endpoint(tmpl, last_error);
      if (r.status == 0) continue;  // this endpoint failed; the next one is tried
      co_return answer_release(r);
    }
    throw ServiceError(last_error);
  }

  // One endpoint: the reply, or status 0 with `error` set.
  awaitable<Fetched> ask_endpoint(const std::string& tmpl, std::string& error) {
    // The three placeholders are filled in turn, so "{{target}}/{{arch}}" becomes "linux/x86_64"
    // on a 64-bit x86 build.
    std::string url = replace_all(tmpl, "{{target}}", kTarget);
    url = replace_all(url, "{{arch}}", kArch);
    url = replace_all(url, "{{current_version}}", version_);
    net::RequestSpec spec;
    spec.url = url;
    spec.headers = {{"Accept", "application/json"}};
    spec.ca_file = ca_file_;
    Fetched r;
    try {
      std::string too_large = "检查更新失败:更新服务的回答过大";
      // Named first: GCC 12 destroys temporaries of a co_await expression twice.
      auto reply = http_get(std::move(spec), kMaxDescriptionBytes, std::move(too_large));
      r = co_await std::move(reply);
    } catch (const std::exception& e) {
      // The failure is kept as text instead of being thrown on, so that `check` can still try the
      // remaining endpoints.
      error = std::string("检查更新失败:无法连接更新服务(") + e.what() + ")";
      r = Fetched{};
    }
    // A status outside 200 to 299, such as 404, is turned into status 0 and so counts as a failed
    // endpoint.
    if (r.status != 0 && r.status != 204 && (r.status < 200 || r.status > 299)) {
      error = "检查更新失败:更新服务返回状态 " + std::to_string(r.status);
      r = Fetched{};
    }
    co_return r;
  }

  // The answer of `check` for a reply of the endpoint (204: no update).
  ojson answer_release(const Fetched& r) {
    if (r.status == 204) return nullptr;
    std::string current = version_;
    updater::Release rel;
    try {
      // The key joins system and architecture, as in "linux-x86_64", and must match an entry of
      // the description's platform list.
      rel = updater::parse_release(r.body, std::string(kTarget) + "-" + kArch);
    } catch (const std::exception& e) {
      throw ServiceError(std::string("检查更新失败:") + e.what());
    }
    // An equal or older version answers null just as 204 does, and nothing is stored for it.
    if (!updater::version_newer(rel.version, current)) return nullptr;
    auto p = std::make_shared<PendingUpdate>();
    p->version = rel.version;
    p->url = rel.url;
    p->signature = rel.signature;
    // The page gets only this number; the address and signature stay here and are looked up by it
    // in later calls.
    std::uint64_t rid = keep(p);
    ojson v = ojson::object();
    v["version"] = rel.version;
    v["currentVersion"] = current;
    v["date"] = rel.pub_date ? ojson(*rel.pub_date) : ojson(nullptr);
    v["body"] = rel.notes ? ojson(*rel.notes) : ojson(nullptr);
    v["rid"] = rid;
    return v;
  }

  awaitable<ojson> download(ServiceCall& c) {
    auto p = pending(rid_arg(c));
    // Without `onEvent` an empty JSON value is passed on; fetch_package copes with a null channel
    // by sending no events.
    auto channel = channel_from_json(c.args.contains("onEvent") ? c.args["onEvent"] : ojson(), c.page);
    co_await fetch_package(p, channel);
    co_return nullptr;
  }

  awaitable<ojson> install(ServiceCall& c) {
    std::uint64_t rid = rid_arg(c);
    auto p = pending(rid);
    co_await install_package(p);
    // Reached only when the installation succeeded. After a failure the update and its package
    // stay, so the same rid can be tried again.
    forget(rid);
    co_return nullptr;
  }

  awaitable<ojson> download_and_install(ServiceCall& c) {
    std::uint64_t rid = rid_arg(c);
    auto p = pending(rid);
    auto channel = channel_from_json(c.args.contains("onEvent") ? c.args["onEvent"] : ojson(), c.page);
    co_await fetch_package(p, channel);
    // fetch_package has finished by now and its guard has cleared `downloading`; install_package
    // would refuse the update otherwise.
    co_await install_package(p);
    forget(rid);
    co_return nullptr;
  }

  awaitable<void> fetch_package(std::shared_ptr<PendingUpdate> p, ChannelPtr channel) {
    {
      // The lock covers only this block and is released before the download is awaited: a
      // coroutine may resume on another thread, and a mutex must be unlocked by the thread that
      // locked it.
      Lock lk(p->mu);
      if (p->downloading) throw ServiceError("下载更新失败:这个更新正在下载");
      p->downloading = true;
      // The old package goes first, so a failed repeat download leaves nothing to install.
      p->package.reset();
    }
    // Clears the flag when the coroutine ends, by an exception as well; otherwise one failed
    // download would block this update for good.
    struct Clear {
      std::shared_ptr<PendingUpdate> p;
      ~Clear() {
        Lock lk(p->mu);
        p->downloading = false;
      }
    } clear{p};
    auto send = [channel](ojson ev) {
      if (channel) channel->send(ev);
    };
    net::RequestSpec spec;
    spec.url = p->url;
    spec.headers = {{"Accept", "application/octet-stream"}};
    spec.ca_file = ca_file_;
    Fetched r;
    bool ok_status = false;
    try {
      // `ok_status` is captured by reference and lives in this coroutine's frame, which is
      // suspended while the transfer reports to it.
      std::function<void(const net::ResponseHead&)> on_head = [send, &ok_status](const net::ResponseHead& h) {
        ok_status = h.status >= 200 && h.status <= 299;
        // The body of an error reply is not the package, so neither Started nor Progress is sent
        // for it.
        if (!ok_status) return;
        ojson data = ojson::object();
        // Stays null when the header is absent or not a number, so the page must cope with an
        // unknown total.
        data["contentLength"] = nullptr;
        for (const auto& [k, v] : h.headers) {
          // "content-length" has 14 letters; testing the size as well keeps longer names with the
          // same beginning from matching.
          if (k.size() == 14 && strncasecmp(k.c_str(), "content-length", 14) == 0) {
            try {
              data["contentLength"] = std::stoull(v);
            } catch (...) {
            }
          }
        }
        send(ojson{{"event", "Started"}, {"data", data}});
      };
      std::function<void(std::size_t)> on_piece = [send, &ok_status](std::size_t n) {
        if (ok_status) send(ojson{{"event", "Progress"}, {"data", {{"chunkLength", n}}}});
      };
      std::string too_large = "下载更新失败:更新包过大";
      // Every argument is named first: GCC 12 destroys temporaries of a co_await expression twice.
      auto op =
          http_get(std::move(spec), kMaxPackageBytes, std::move(too_large), std::move(on_head), std::move(on_piece));
      r = co_await std::move(op);
    } catch (const std::exception& e) {
      throw ServiceError(std::string("下载更新失败:") + e.what());
    }
    if (r.status < 200 || r.status > 299)
      throw ServiceError("下载更新失败:下载地址返回状态 " + std::to_string(r.status));
    // The package is stored only after its signature has passed, so a rejected one never becomes
    // installable.
    if (auto bad = check_signature(p->signature, r.body)) throw ServiceError("更新包签名校验失败:" + *bad);
    {
      Lock lk(p->mu);
      p->package = std::move(r.body);
    }
    send(ojson{{"event", "Finished"}});
  }

  awaitable<void> install_package(std::shared_ptr<PendingUpdate> p) {
    std::string package;
    {
      Lock lk(p->mu);
      if (p->downloading) throw ServiceError("安装更新失败:更新包还在下载");
      // Also the result after a failed download, since fetch_package empties the package when it
      // starts.
      if (!p->package) throw ServiceError("安装更新失败:更新包还没有下载");
      package = *p->package;
    }
    // Checked once more right before anything is written.
    if (auto bad = check_signature(p->signature, package)) throw ServiceError("更新包签名校验失败:" + *bad);
    std::string target = install_path_;
    // Named before it is awaited: GCC 12 destroys temporaries of a co_await expression twice.
    auto work = [&package, &target] {
      std::string exe = target.empty() ? updater::running_executable() : target;
      updater::install_executable(updater::gunzip(package, kMaxPackageBytes * 4), exe);
    };
    co_await run_blocking(std::move(work));
  }

  // The new program starts before this one ends: closing the window saves its state and
  // ends the event loop the usual way.
  void restart() {
    // After an installation this path leads to the new file, because the rename kept the name.
    std::string exe = install_path_.empty() ? updater::running_executable() : install_path_;
    if (app_.headless()) {
      Lock lk(mu_);
      restarts_.push_back(exe);
    } else {
      // If the program cannot be started this throws, the window is not closed and the current
      // program keeps running.
      updater::start_detached(exe, updater::own_arguments());
    }
    if (Window* w = app_.window()) w->close();
  }

  // nullopt when `package` carries a valid signature by the configured key.
  std::optional<std::string> check_signature(const std::string& signature_text, const std::string& package) {
    // The configured key is Base64 of a whole key file, whose key line is Base64 again, hence two
    // decoding steps. Bad keys and signatures are returned as a reason, not thrown, so both
    // callers can put the same heading before it.
    minisign::PublicKey key;
    try {
      std::string file = updater::decode_base64_text(pubkey_b64_);
      key = minisign::parse_public_key(file);
    } catch (const std::exception& e) {
      return std::string("配置中的公钥无效(") + e.what() + ")";
    }
    minisign::Signature sig;
    try {
      sig = minisign::parse_signature(updater::signature_file_text(signature_text));
    } catch (const std::exception& e) {
      return std::string("签名格式无效(") + e.what() + ")";
    }
    if (auto err = minisign::verify(key, sig, package)) return *err;
    return std::nullopt;
  }

  std::uint64_t keep(std::shared_ptr<PendingUpdate> p) {
    Lock lk(mu_);
    // Ids start at 1 and are not reused, so an old rid cannot come to mean a newer update. They
    // also order the map by age: storing the ninth update, rid 9, drops rid 1.
    std::uint64_t rid = ++last_rid_;
    updates_[rid] = std::move(p);
    while (updates_.size() > kKeptUpdates) updates_.erase(updates_.begin());
    return rid;
  }

  // The shared pointer keeps an update alive for a running download or install even if keep()
  // drops it from the map meanwhile. An unknown, dropped or already installed rid ends in the
  // error that asks for a new check.
  std::shared_ptr<PendingUpdate> pending(std::uint64_t rid) {
    Lock lk(mu_);
    auto it = updates_.find(rid);
    if (it == updates_.end()) throw ServiceError("没有编号为 " + std::to_string(rid) + " 的待安装更新,请重新检查更新");
    return it->second;
  }

  void forget(std::uint64_t rid) {
    Lock lk(mu_);
    updates_.erase(rid);
  }

  App& app_;
  std::vector<std::string> endpoints_;
  std::string pubkey_b64_;
  // Empty means that the running executable is replaced and restarted.
  std::string install_path_;
  std::string version_;
  std::string ca_file_;
  // Guards the map of updates, the id counter and the restart record. The settings above are
  // written only in the constructor and are read without it.
  Mutex mu_;
  std::map<std::uint64_t, std::shared_ptr<PendingUpdate>> updates_ GUARDED_BY(mu_);
  std::uint64_t last_rid_ GUARDED_BY(mu_) = 0;
  std::vector<std::string> restarts_ GUARDED_BY(mu_);
};

}  // namespace

std::unique_ptr<Service> make_updater_service(App& app) { return std::make_unique<UpdaterService>(app); }

}  // namespace kelvro::fw
