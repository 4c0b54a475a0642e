/*
 * Runs git as a child process to tell whether it is usable and to fetch one manifest from a
 * repository. A fetch checks its arguments before starting anything, clones, asks for the commit,
 * reads the manifest and removes the clone before it reports the outcome of the read. File work
 * that blocks goes through `fw::run_blocking`, in jobs that own copies of what they use. Failing
 * to learn the commit is tolerated, while a failed clone or read becomes a CommandError.
 */
#include "marketplace_git.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a false positive of its coroutine lowering); the pair is Asio's and matches. Scoped to
// this file: in a unity batch the files after it keep the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "line_reader.hpp"
#include "process.hpp"
#include "runtime/provision_util.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvro {

namespace {

namespace fs = std::filesystem;

// Process id and clock make a clash unlikely but do not rule it out, so `git_fetch` still probes
// for an existing path. A clock before the epoch counts as 0.
std::string clone_folder_name() {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch());
  std::uint64_t n = ns.count() < 0 ? 0 : static_cast<std::uint64_t>(ns.count());
  return "yq-marketplace-" + std::to_string(::getpid()) + "-" + std::to_string(n);
}

// Swallows exceptions so that a failed clean-up does not replace the result or error the caller is
// about to report.
awaitable<void> remove_folder(fs::path dir) {
  try {
    auto job = [dir] { prov::remove_tree_quietly(dir); };
    co_await fw::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

// `read_manifest` answers with exactly one of the three set; `git_fetch` relies on this when it
// dereferences `content` after ruling out the other two.
struct ManifestRead {
  std::optional<std::string> content;
  std::optional<std::string> error;  // the system's text for a failed read
  bool too_big = false;
};

// Reads the manifest whole as UTF-8, refusing a file that resolves (through links in the
// clone) to a place outside the clone.
ManifestRead read_manifest(const fs::path& clone, const std::string& rel, std::uint64_t max_bytes) {
  ManifestRead r;
  std::error_code ec;
  auto root = fs::canonical(clone, ec);
  if (ec) {
    r.error = prov::os_error_text(ec);
    return r;
  }
  auto file = fs::canonical(clone / rel, ec);
  if (ec) {
    r.error = prov::os_error_text(ec);
    return r;
  }
  // Both paths have their links resolved, so comparing them as text is meaningful: with root /t/c,
  // the file /t/c/a/m.json gives a/m.json, while /t/x gives ../x and is refused.
  auto inside = file.lexically_relative(root);
  if (inside.empty() || *inside.begin() == "..") {
    r.error = "清单路径指向仓库之外";
    return r;
  }
  int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    r.error = prov::os_error_text(errno);
    return r;
  }
  struct stat st;
  // A directory can be opened read-only, so it is turned away here. An empty `path` ends up here
  // too, since it names the clone folder itself.
  if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
    int e = S_ISDIR(st.st_mode) ? EISDIR : errno;
    ::close(fd);
    r.error = prov::os_error_text(e);
    return r;
  }
  if (static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    r.too_big = true;
    return r;
  }
  std::string text;
  char buf[64 * 1024];
  for (;;) {
    auto n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved before `close`, which may overwrite errno.
      int e = errno;
      ::close(fd);
      r.error = prov::os_error_text(e);
      return r;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // The size from `fstat` may not match what is read, for example when the file grows, so the
    // limit is applied again; the text passes it by at most one buffer.
    if (text.size() > max_bytes) {
      ::close(fd);
      r.too_big = true;
      return r;
    }
  }
  ::close(fd);
  // Checked on the whole text because a read may split a multi-byte character.
  if (!is_valid_utf8(text)) {
    r.error = "stream did not contain valid UTF-8";
    return r;
  }
  r.content = std::move(text);
  return r;
}

}  // namespace

GitFetchArgs GitFetchArgs::decode(const ojson& v) {
  RecordReader r(v, "GitFetchArgs", {"git_url", "git_ref", "path"});
  return {r.req<std::string>("git_url"), r.opt<std::string>("git_ref"), r.opt<std::string>("path")};
}

awaitable<bool> check_git(std::chrono::milliseconds limit) {
  using namespace asio::experimental::awaitable_operators;
  auto ex = co_await asio::this_coro::executor;
  SpawnOptions opt;
  opt.program = "git";
  opt.args = {"--version"};
  // Only the exit status matters, and with no pipes the child cannot block on output that nobody
  // reads.
  opt.in = opt.out = opt.err = Stdio::Null;
  try {
    auto child = ChildProcess::spawn(ex, opt);
    asio::steady_timer timer(ex, limit);
    // The first operation to finish cancels the other: index 0 is the child's exit, index 1 the
    // timer. If git cannot be started, `spawn` throws and the answer is false.
    auto first = co_await (child->wait() || timer.async_wait(use_awaitable));
    if (first.index() == 1) {
      child->kill();
      co_return false;  // the handle goes, and with it the child
    }
    co_return std::get<0>(first).success();
  } catch (const std::exception&) {
    co_return false;
  }
}

awaitable<ojson> git_fetch(const GitFetchArgs& args, const fs::path& temp_dir, GitFetchLimits limits) {
  const std::string manifest = args.path.value_or(DEFAULT_MARKETPLACE_MANIFEST);
  // An absolute path must be refused because joining it with `/` would discard the clone folder.
  // The ".." test looks at the raw text, so a name like a..b.json is refused as well.
  if (manifest.find("..") != std::string::npos || (!manifest.empty() && manifest[0] == '/'))
    throw CommandError("path 非法: " + manifest);
  // A "repository" that git would read as one of its options is refused.
  if (!args.git_url.empty() && args.git_url[0] == '-') throw CommandError("git_url 非法: " + args.git_url);

  fs::path clone = temp_dir / clone_folder_name();
  for (int i = 0; prov::exists(clone) && i < 1000; ++i)
    clone = temp_dir / (clone_folder_name() + "-" + std::to_string(i));

  SpawnOptions opt;
  opt.program = "git";
  opt.args = {"clone", "--depth", "1", "--single-branch"};
  // `--branch` takes a branch or tag name, not a commit hash. Without it git clones the remote's
  // default branch.
  if (args.git_ref) {
    opt.args.push_back("--branch");
    opt.args.push_back(*args.git_ref);
  }
  opt.args.push_back(args.git_url);
  opt.args.push_back(clone.string());
  // Keeps git from asking for credentials on the terminal, so a repository that needs them fails
  // instead of waiting for input.
  opt.env = {{"GIT_TERMINAL_PROMPT", "0"}, {"GIT_ASKPASS", ""}};
  opt.in = Stdio::Null;
  RunResult cloned;
  try {
    cloned = co_await run_collect(std::move(opt), limits.clone);
  } catch (const std::exception& e) {
    throw CommandError(std::string("spawn git 失败（可能未装）: ") + e.what());
  }
  if (cloned.timed_out) {
    // An interrupted clone can leave a partial folder behind, so it is removed before the throw.
    co_await remove_folder(clone);
    throw CommandError("git clone 超时（30s）");
  }
  if (!cloned.status.success()) {
    co_await remove_folder(clone);
    throw CommandError("git clone 失败（exit " + std::to_string(cloned.status.code_or_signal()) + "）：" +
                       prov::lossy_trimmed(cloned.err));
  }

  // Stays null when `rev-parse` cannot run or fails; the manifest is still returned.
  ojson commit = nullptr;
  {
    SpawnOptions rev;
    rev.program = "git";
    rev.args = {"rev-parse", "HEAD"};
    rev.cwd = clone;
    rev.in = Stdio::Null;
    try {
      auto r = co_await run_collect(std::move(rev), std::nullopt);
      if (r.status.success()) commit = prov::lossy_trimmed(r.out);
    } catch (const std::exception&) {
    }
  }

  ManifestRead read;
  try {
    auto job = [clone, manifest, max = limits.max_manifest_bytes] { return read_manifest(clone, manifest, max); };
    read = co_await fw::run_blocking(std::move(job));
  } catch (const std::exception& e) {
    // Kept rather than thrown, so that the clone folder is removed first; `co_await` is not
    // allowed inside a catch handler.
    read.error = e.what();
  }
  co_await remove_folder(clone);

  if (read.error) throw CommandError("读 " + manifest + " 失败: " + *read.error);
  if (read.too_big) throw CommandError("marketplace.json 超过 10MB: " + manifest);
  ojson result = ojson::object();
  result["content"] = std::move(*read.content);
  result["commit_sha"] = std::move(commit);
  co_return result;
}

awaitable<ojson> marketplace_check_git(Invocation&) { co_return co_await check_git(); }

awaitable<ojson> marketplace_git_fetch(Invocation& inv) {
  auto args = inv.arg<GitFetchArgs>("args");
  const fs::path temp = inv.app().paths().temp_dir();
  // `git_fetch` takes both by reference, and a coroutine does not copy what its references point
  // to; awaiting it here keeps `args` and `temp` alive until it finishes.
  co_return co_await git_fetch(args, temp);
}

}  // namespace kelvro

#pragma GCC diagnostic pop
