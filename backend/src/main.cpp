// kelvro-backend: the local stand-in for the vendor's backend service.
#include "account/auth.hpp"
#include "account/payments.hpp"
#include "account/usage.hpp"
#include "control/control.hpp"
#include "http/curl_multi.hpp"
#include "http/http.hpp"
#include "http/json_input.hpp"
#include "http/router.hpp"
#include "marketplace/marketplace.hpp"
#include "model/catalog.hpp"
#include "model/embedding.hpp"
#include "model/model.hpp"
#include "model/upstream_config.hpp"
#include "store/state.hpp"
#include "store/store.hpp"
#include "tools/tool_routes.hpp"
#include "updates/updates.hpp"
#include "util/util.hpp"

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <iterator>
#include <regex>

#ifndef KELVRO_RUNTIME_ARCHIVE_DEFAULT
// Fallback for defaultRuntimeArchive when no archive lies beside the program; a build can define
// its own path.
#define KELVRO_RUNTIME_ARCHIVE_DEFAULT ""
#endif

namespace {

using namespace kb;

const char* kUsage =
    "用法: kelvro-backend [选项]\n"
    "  --port N               监听 127.0.0.1:N（默认 5212；0 表示任选空闲端口）\n"
    "  --state FILE           把账户、订单、插件等保存在 FILE（JSON）里，重启后继续使用\n"
    "  --sms-code CODE        固定接受的 6 位验证码（测试与演示用）\n"
    "  --sms-interval S       同一手机号两次发送验证码的最短间隔秒数（默认 60；0 不限）\n"
    "  --admin PHONE          把这个手机号的账户设为管理员（可重复）\n"
    "  --control-token T      开启 /__control/ 测试控制接口，请求头 X-Kelvro-Control-Token 须等于 T\n"
    "  --chunk-delay-ms N     内置回答每个流式事件之间的间隔（默认 15）\n"
    "  --access-ttl S         access token 的有效秒数（默认 0：不过期，只能由控制接口置为过期）\n"
    "  --auto-pay-seconds S   订单创建 S 秒后自动视为已支付（默认 0：不自动）\n"
    "  --runtime-archive FILE 运行时压缩包（默认：程序旁边的 kelvro-runtime-linux-x86_64.zip）\n"
    "  --publish-update FILE  启动时发布 FILE 里描述的版本（格式同 POST /__control/updates，可重复）\n"
    "  --head-timeout S       请求头须在 S 秒内收齐，否则断开连接（默认 30）\n"
    "  --max-connections N    同时打开的连接数上限，超出的连接得到 503（默认 512）\n"
    "  --models FILE          用 FILE（JSON）里配置的模型服务回答对话、embedding 和看图（见 README）\n"
    "  --help                 显示本说明\n";

// Being noreturn lets intArg and parseOptions call this on a bad value without returning anything
// afterwards.
[[noreturn]] void usageError(const std::string& message) {
  std::cerr << "kelvro-backend: " << message << "\n\n" << kUsage;
  std::exit(2);
}

// stoi stops at the first character that is no digit, so "80x" yields 80 with used == 2; comparing
// used with the length 3 refuses it. Numbers too large for int throw and end in the same usage
// error.
int intArg(const std::string& name, const std::string& value, int lo, int hi) {
  try {
    std::size_t used = 0;
    int v = std::stoi(value, &used);
    if (used == value.size() && v >= lo && v <= hi) return v;
  } catch (const std::exception&) {
  }
  usageError(name + " 需要 " + std::to_string(lo) + " 到 " + std::to_string(hi) + " 之间的整数，得到 \"" + value +
             "\"");
}

// Each option except --help takes exactly one value, fetched before the name is looked at; hence a
// last argument without a value gets the combined message. Repeating --admin or --publish-update
// adds to a list, while repeating another option overwrites the earlier value.
Options parseOptions(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--help" || a == "-h") {
      std::cout << kUsage;
      std::exit(0);
    }
    if (i + 1 >= argc) usageError("未知参数或缺少取值: " + a);
    std::string v = argv[++i];
    if (a == "--port") {
      o.port = static_cast<unsigned short>(intArg(a, v, 0, 65535));
    } else if (a == "--state") {
      o.stateFile = v;
    } else if (a == "--sms-code") {
      if (!std::regex_match(v, std::regex("^[0-9]{6}$"))) usageError("--sms-code 需要 6 位数字");
      o.smsCode = v;
    } else if (a == "--sms-interval") {
      o.smsIntervalSeconds = intArg(a, v, 0, 86400);
    } else if (a == "--admin") {
      if (!isValidPhone(v)) usageError("--admin 需要 11 位手机号: " + v);
      o.admins.push_back(v);
    } else if (a == "--control-token") {
      if (v.empty()) usageError("--control-token 不能为空");
      o.controlToken = v;
    } else if (a == "--chunk-delay-ms") {
      o.chunkDelayMs = intArg(a, v, 0, 60000);
    } else if (a == "--access-ttl") {
      o.accessTtlSeconds = intArg(a, v, 0, 100000000);
    } else if (a == "--auto-pay-seconds") {
      o.autoPaySeconds = intArg(a, v, 0, 100000000);
    } else if (a == "--runtime-archive") {
      o.runtimeArchive = v;
    } else if (a == "--head-timeout") {
      o.headTimeoutSeconds = intArg(a, v, 1, 3600);
    } else if (a == "--max-connections") {
      o.maxConnections = intArg(a, v, 1, 100000);
    } else if (a == "--models") {
      o.modelsFile = v;
    } else if (a == "--publish-update") {
      o.publishUpdateFiles.push_back(v);
    } else {
      usageError("未知参数: " + a);
    }
  }
  return o;
}

std::string defaultRuntimeArchive() {
  std::error_code ec;
  // On Linux this link names the running executable, so the archive is found whatever the working
  // directory is.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto beside = exe.parent_path() / "kelvro-runtime-linux-x86_64.zip";
    if (std::filesystem::exists(beside)) return beside.string();
  }
  return KELVRO_RUNTIME_ARCHIVE_DEFAULT;
}

// dirty is cleared only after a successful save. A failed one is logged and tried again on the
// next call, while the server keeps running.
void saveIfDirty(Store& store) {
  if (!store.dirty || store.options.stateFile.empty()) return;
  try {
    saveState(store, store.options.stateFile);
    store.dirty = false;
  } catch (const std::exception& e) {
    std::cerr << "[backend] 保存状态失败: " << e.what() << "\n";
  }
}

}  // namespace

int main(int argc, char** argv) {
  // Writing to a connection the client has closed would otherwise kill the process; now the write
  // returns an error.
  std::signal(SIGPIPE, SIG_IGN);
  Store store;
  store.options = parseOptions(argc, argv);
  const Options& opt = store.options;

  if (!opt.stateFile.empty()) {
    try {
      // Example plugins are added only when loadState returns false, so a loaded state keeps its
      // own list. An exception ends the program before any save, which leaves the unreadable file
      // as it was.
      if (!loadState(store, opt.stateFile)) seedPlugins(store);
    } catch (const std::exception& e) {
      std::cerr << "kelvro-backend: 状态文件 " << opt.stateFile << " 无法读取: " << e.what()
                << "（文件保持原样，未启动）\n";
      return 2;
    }
  } else {
    seedPlugins(store);
  }
  for (const auto& phone : opt.admins) {
    // Only accounts already present in the loaded state are changed here; a phone without an
    // account is passed over.
    if (User* u = store.userByPhone(phone)) u->isAdmin = true;
  }

  std::string archive = opt.runtimeArchive.empty() ? defaultRuntimeArchive() : opt.runtimeArchive;
  if (archive.empty() || !loadRuntimeArchive(store, archive)) {
    // An archive named on the command line must load, or the start fails. A missing default one
    // costs only the linux-x86_64 entry.
    if (!opt.runtimeArchive.empty()) {
      std::cerr << "kelvro-backend: 无法读取运行时压缩包 " << opt.runtimeArchive << "\n";
      return 2;
    }
    std::cerr << "[backend] 没有找到运行时压缩包，清单里不会有 linux-x86_64 条目\n";
  }

  for (const auto& file : opt.publishUpdateFiles) {
    std::ifstream in(file, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto parsed = parseJsonInput(text);
    // The buffer iterators do not touch the stream's flags, so !in reports a file that could not
    // be opened, not the end of the text.
    if (!in || !parsed) {
      std::cerr << "kelvro-backend: --publish-update " << file << " 不是可读的 JSON 文件\n";
      return 2;
    }
    try {
      publishRelease(store, *parsed);
    } catch (const ApiError& e) {
      std::cerr << "kelvro-backend: --publish-update " << file << ": " << e.what() << "\n";
      return 2;
    }
  }

  if (!opt.modelsFile.empty()) {
    try {
      store.models = std::make_shared<const ModelsConfig>(loadModelsConfig(opt.modelsFile));
    } catch (const ModelsConfigError& e) {
      std::cerr << "kelvro-backend: --models " << opt.modelsFile << ": " << e.what() << "\n";
      return 2;
    }
  }

  Router router;
  registerAuthRoutes(router);
  registerModelRoutes(router);
  registerCatalogRoutes(router);
  registerEmbeddingRoutes(router);
  registerToolRoutes(router);
  registerUsageRoutes(router);
  registerPaymentRoutes(router);
  registerMarketplaceRoutes(router);
  registerUpdateRoutes(router);
  router.setControl(makeControlHandler());

  // One thread runs this context, so handlers switch only at co_await and the store is changed
  // without locks. store and router are declared earlier and therefore outlive the context and its
  // coroutines.
  net::io_context ioc{1};
  store.curl = new CurlMulti(ioc);  // lives as long as the process
  auto records = [&store](const Request& req) -> std::shared_ptr<RequestRecord> {
    // A null record keeps control requests out of the log, which is why dispatch tests ex.record()
    // before writing to it.
    if (startsWith(req.path, "/__control")) return nullptr;
    return store.requestLog.add(req, store.nextRequestId++);
  };
  auto handler = [&router, &store](Exchange& ex) -> awaitable<void> {
    co_await router.dispatch(ex, store);
    // Saving follows dispatch, so one request leads to at most one write however many changes it
    // made.
    saveIfDirty(store);
  };

  std::unique_ptr<Server> server;
  try {
    ServerLimits limits;
    limits.headTimeout = std::chrono::seconds(opt.headTimeoutSeconds);
    limits.maxConnections = static_cast<std::size_t>(opt.maxConnections);
    server = std::make_unique<Server>(ioc, opt.port, handler, records, limits);
  } catch (const std::exception& e) {
    std::cerr << "kelvro-backend: 无法监听 127.0.0.1:" << opt.port << ": " << e.what() << "\n";
    return 1;
  }
  // With --port 0 the system picks the port, so the real number is known only after binding.
  store.port = server->port();
  server->start();

  net::signal_set signals(ioc, SIGTERM, SIGINT);
  signals.async_wait([&](const beast::error_code&, int) {
    server->stop();
    // Stopping the context makes run() return, so the shutdown and the last save below still
    // happen after SIGTERM or SIGINT.
    ioc.stop();
  });

  saveIfDirty(store);
  // endl flushes, so a program reading this line through a pipe sees it at once. The seeded
  // plugins have been saved by then.
  std::cout << "KELVRO_BACKEND " << store.origin() << std::endl;
  std::cerr << "[backend] 已就绪: " << store.origin() << (opt.controlToken ? "（控制接口已开启）" : "") << "\n";
  if (store.models) {
    std::cerr << "[backend] 模型:";
    for (const auto& m : store.models->models)
      std::cerr << " " << m.id << " → " << m.upstream.baseUrl << " (" << m.upstream.model << ")";
    std::cerr << "\n";
  }

  ioc.run();
  // CurlMulti was built on ioc, so it is shut down while ioc still exists. The save after it
  // catches changes by requests that were cut off before their own save.
  store.curl->shutdown();
  saveIfDirty(store);
  return 0;
}
