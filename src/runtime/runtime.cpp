#include "runtime.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a false positive of its coroutine lowering); the pair is Asio's and matches. Scoped to
// this file: in a unity batch the files after it keep the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "line_reader.hpp"
#include "locations.hpp"
#include "process.hpp"
#include "provision_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace kelvro {

namespace {

constexpr std::array<std::string_view, 8> STDLIB_SHADOW = {
    "enum34", "typing", "pathlib", "secrets", "pathlib2", "ipaddress", "dataclasses", "contextvars",
};

std::string join(const std::vector<std::string>& items, std::string_view sep) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += sep;
    out += items[i];
  }
  return out;
}

ojson output_event(std::string line) {
  ojson e = ojson::object();
  e["type"] = "output";
  e["line"] = std::move(line);
  return e;
}

// Forwards every line of one of uv's output streams, the moment it is complete. Output that
// is not UTF-8 is passed on with U+FFFD in place of the bad bytes; the pipe is drained to its
// end either way so that uv never blocks on it.
awaitable<void> uv_output_task(std::unique_ptr<Pipe> pipe, fw::ChannelPtr channel) {
  LineReader reader(*pipe, LineReaderOptions{.end = LineEnd::StripLfThenOneCr, .bad_utf8 = BadUtf8::Replace});
  try {
    while (auto line = co_await reader.next()) channel->send(output_event(std::move(*line)));
  } catch (const std::exception&) {
    // A read error ends this stream's lines.
  }
}

}  // namespace

bool is_stdlib_shadow_package(std::string_view requirement) {
  // Lower-casing: the eight names are ASCII and contain no "k", so no non-ASCII letter can
  // lower-case into one of them; ASCII lower-casing gives the same answer as Unicode's.
  std::string lower(requirement);
  std::transform(lower.begin(), lower.end(), lower.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c); });
  auto cut = lower.find_first_of(" !<=>[~");
  if (cut != std::string::npos) lower.resize(cut);
  auto name = prov::trim_unicode_ws(lower);
  return std::find(STDLIB_SHADOW.begin(), STDLIB_SHADOW.end(), name) != STDLIB_SHADOW.end();
}

ojson check_uv_version(Invocation& inv) { return uv_version_info(inv.app().paths()); }

ojson resolve_runtime_locations(Invocation& inv) { return resolve_locations(inv.app().paths()).to_json(); }

awaitable<ojson> install_pip_packages(Invocation& inv) {
  using namespace asio::experimental::awaitable_operators;
  auto packages = inv.arg<std::vector<std::string>>("packages");
  auto channel = inv.channel("onEvent");
  if (packages.empty()) throw CommandError("packages 不能为空");

  std::vector<std::string> refused, allowed;
  for (auto& p : packages) (is_stdlib_shadow_package(p) ? refused : allowed).push_back(p);
  if (!refused.empty())
    channel->send(
        output_event("⚠️ 拒装 stdlib-shadow 包(Python 3.10+ 已内置/已废弃):" + join(refused, ", ")));
  if (allowed.empty()) throw CommandError("所有请求的包都被 deny-list 拦截:" + join(refused, ", "));

  auto loc = resolve_locations(inv.app().paths());
  if (!loc.uv_binary) throw CommandError("找不到内嵌 uv(检查 RuntimeLocations.uvBinary)");
  if (!loc.python_exe) throw CommandError("找不到内嵌 Python");
  if (!loc.python_packages_extra) throw CommandError("找不到 python-packages-extra 目录");

  const std::size_t n = PIP_INDEX_URLS.size();
  int last_code = 0;
  auto ex = co_await asio::this_coro::executor;
  for (std::size_t k = 1; k <= n; ++k) {
    std::string index(PIP_INDEX_URLS[k - 1]);
    std::vector<std::string> args = {"pip",         "install",
                                     "--target",    prov::path_text(*loc.python_packages_extra),
                                     "--python",    prov::path_text(*loc.python_exe),
                                     "--index-url", index};
    args.insert(args.end(), allowed.begin(), allowed.end());
    channel->send(output_event("[源 " + std::to_string(k) + "/" + std::to_string(n) + "] " + index));
    channel->send(output_event("> uv " + join(args, " ")));

    SpawnOptions opt;
    opt.program = loc.uv_binary->string();
    opt.args = args;
    opt.env = {{"MACOSX_DEPLOYMENT_TARGET", "11.0"}};
    // uv never reads standard input; it gets the null device rather than the host's own input.
    opt.in = Stdio::Null;
    opt.out = opt.err = Stdio::Pipe;
    std::unique_ptr<ChildProcess> child;
    try {
      child = ChildProcess::spawn(ex, opt);
    } catch (const SpawnError& e) {
      throw CommandError(std::string("spawn uv 失败:") + e.what());
    }
    auto out = child->take_stdout();
    if (!out) throw CommandError("拿不到 stdout");
    auto err = child->take_stderr();
    if (!err) throw CommandError("拿不到 stderr");

    ExitStatus status;
    try {
      // The exit and both streams; every line of this attempt is sent before what follows.
      status = co_await (child->wait() && uv_output_task(std::move(out), channel) &&
                         uv_output_task(std::move(err), channel));
    } catch (const std::exception& e) {
      throw CommandError(std::string("等 uv 退出失败:") + e.what());
    }
    if (status.success()) co_return nullptr;
    last_code = status.code_or_signal();
    if (k < n)
      channel->send(output_event("[源 " + std::to_string(k) + "/" + std::to_string(n) + "] 失败 (退出码 " +
                                 std::to_string(last_code) + "),切下一个源"));
  }
  throw CommandError("所有 pip 源都失败,最后退出码 " + std::to_string(last_code));
}

}  // namespace kelvro

#pragma GCC diagnostic pop
