#include "file_history_export.hpp"

// GCC 12 reports the coroutine frames' own operator delete as mismatched with their operator
// new (a false positive of its coroutine lowering); the pair is Asio's and matches. Scoped to
// this file: in a unity batch the files after it keep the warning.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include "kelvro/fw/guarded.hpp"
#include "paths/path_arg.hpp"
#include "process.hpp"
#include "runtime/provision_util.hpp"

#include <cstdio>
#include <exception>
#include <set>
#include <variant>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kelvro {

namespace {

namespace fs = std::filesystem;

std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += ' ';
    out += items[i];
  }
  return out;
}

// A path between double quotes, with backslashes, quotes and control characters escaped.
std::string quoted(const fs::path& p) {
  std::string s = prov::path_text(p), out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '\\': out += "\\\\"; break;
      case '"': out += "\\\""; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          char buf[12];
          std::snprintf(buf, sizeof buf, "\\u{%x}", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

bool has_drive_prefix(std::string_view s) {
  return s.size() >= 2 && ((s[0] >= 'A' && s[0] <= 'Z') || (s[0] >= 'a' && s[0] <= 'z')) && s[1] == ':';
}

bool is_single_folder_name(std::string_view s) {
  return !s.empty() && s != "." && s != ".." && s.find('/') == std::string_view::npos &&
         s.find('\\') == std::string_view::npos && s.find('\0') == std::string_view::npos && !has_drive_prefix(s);
}

bool iequals_dot_git(std::string_view s) {
  if (s.size() != 4 || s[0] != '.') return false;
  auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
  return lower(s[1]) == 'g' && lower(s[2]) == 'i' && lower(s[3]) == 't';
}

// The components of a tracking path ("/" and "\" both separate), or the refusal text.
std::variant<std::vector<std::string>, std::string> tracking_components(const std::string& rel) {
  if (rel.find("..") != std::string::npos) return "拒应用：rel_path 含 ..: " + rel;
  if (rel.empty() || rel[0] == '/' || rel[0] == '\\' || has_drive_prefix(rel) || rel.find('\0') != std::string::npos)
    return "拒应用：rel_path 不是相对路径: " + rel;
  std::vector<std::string> segs;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty() && cur != ".") segs.push_back(cur);
    cur.clear();
  };
  for (char c : rel) {
    if (c == '/' || c == '\\')
      flush();
    else
      cur += c;
  }
  flush();
  if (segs.empty()) return "拒应用：rel_path 不是相对路径: " + rel;
  // The repository's own folder is never written from a snapshot (its configuration could
  // make git run commands).
  for (const auto& s : segs)
    if (iequals_dot_git(s)) return "拒应用：rel_path 含 .git: " + rel;
  return segs;
}

// Copies what is left to read from `from` to `to`; 0 or the error number of the failure.
int copy_bytes(int from, int to) {
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(from, buf, sizeof buf);
    if (n == 0) return 0;
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    for (ssize_t done = 0; done < n;) {
      const ssize_t w = ::write(to, buf + done, static_cast<std::size_t>(n - done));
      if (w < 0) {
        if (errno == EINTR) continue;
        return errno;
      }
      done += w;
    }
  }
}

// Copies the backup file `src` into the work tree at `dest`: the backup is reached as every
// path of the scope is, so a backup that is a link out of it (or leads out through "..") is
// refused, not followed.
std::optional<std::string> copy_backup(const fw::PathArgs& paths, const std::string& src, const fs::path& dest) {
  auto failed = [&](int err) {
    return "copy backup 失败 " + quoted(fs::path(src)) + " → " + quoted(dest) + ": " + prov::os_error_text(err);
  };
  try {
    auto from = paths.resolver().open_file(paths.path_of(src, fw::PathUse::read()), O_RDONLY, 0, "read", failed);
    fw::UniqueFd to(::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!to) return failed(errno);
    if (int err = copy_bytes(from.get(), to.get())) return failed(err);
    return std::nullopt;
  } catch (const fw::ServiceError& e) {
    return e.what();
  }
}

// Applies one snapshot's files to the work tree; the error text of the first failure.
std::optional<std::string> apply_snapshot(const fs::path& work, const fw::PathArgs& paths, const std::string& backups,
                                          const SnapshotEntry& snap) {
  for (const auto& [rel, backup] : snap.files) {
    auto comps = tracking_components(rel);
    if (auto* refusal = std::get_if<std::string>(&comps)) return *refusal;
    fs::path dest = work;
    for (const auto& s : std::get<std::vector<std::string>>(comps)) dest /= s;
    if (!backup) {
      struct stat st;
      if (::lstat(dest.c_str(), &st) == 0) {
        std::error_code ec;
        fs::remove(dest, ec);
      }
      continue;
    }
    if (!is_single_folder_name(*backup)) return "拒应用：backup 名不合法: " + *backup;
    fs::path parent = dest.parent_path();
    std::error_code ec;
    if (!prov::exists(parent)) {
      fs::create_directories(parent, ec);
      if (ec) return "建子目录失败 " + quoted(parent) + ": " + prov::os_error_text(ec);
    }
    if (auto err = copy_backup(paths, (fs::path(backups) / *backup).string(), dest)) return err;
  }
  return std::nullopt;
}

// One export per conversation at a time: its work folder is shared.
class RunningExports {
 public:
  bool claim(const std::string& id) {
    fw::Lock lk(mu_);
    return ids_.insert(id).second;
  }
  void release(const std::string& id) {
    fw::Lock lk(mu_);
    ids_.erase(id);
  }

 private:
  fw::Mutex mu_;
  std::set<std::string> ids_ GUARDED_BY(mu_);
};

RunningExports& running_exports() {
  static RunningExports r;
  return r;
}

struct Claim {
  std::string id;
  ~Claim() { running_exports().release(id); }
};

// The export's own paths, checked against the scope before anything is touched.
struct ExportTargets {
  fw::Target output, output_dir;
};

ExportTargets export_targets(const fw::PathArgs& paths, const ExportBundleArgs& args) {
  paths.path_of(args.backups_dir, fw::PathUse::read());
  return {paths.path_of(args.output_path, fw::PathUse::create()),
          paths.path_of(fs::path(args.output_path).parent_path().string(), fw::PathUse::write())};
}

// Creates the output's folder when it is missing.
void make_output_dir(const fw::PathArgs& paths, const fw::Target& dir) {
  try {
    paths.resolver().make_dirs(dir, "create the folder");
  } catch (const fw::Resolver::Failure& f) {
    throw CommandError("建输出目录失败: " + prov::os_error_text(f.err));
  }
}

// Writes the bundle that git made in the work folder to the output path.
void write_output(const fw::PathArgs& paths, const fs::path& made, const fw::Target& output) {
  auto failed = [&](int err) {
    return "写 bundle 失败 " + quoted(fs::path(output.shown)) + ": " + prov::os_error_text(err);
  };
  fw::UniqueFd from(::open(made.c_str(), O_RDONLY | O_CLOEXEC));
  if (!from) throw CommandError(failed(errno));
  auto to = paths.resolver().open_file(output, O_WRONLY | O_CREAT | O_TRUNC, 0644, "write", failed);
  if (int err = copy_bytes(from.get(), to.get())) throw CommandError(failed(err));
}

awaitable<void> remove_work(fs::path dir) {
  try {
    auto job = [dir] { prov::remove_tree_quietly(dir); };
    co_await fw::run_blocking(std::move(job));
  } catch (const std::exception&) {
  }
}

}  // namespace

SnapshotEntry SnapshotEntry::decode(const ojson& v) {
  RecordReader r(v, "SnapshotEntry", {"timestamp", "files"});
  SnapshotEntry e;
  e.timestamp = r.req<std::int64_t>("timestamp");
  e.files = r.req<std::map<std::string, std::optional<std::string>>>("files");
  return e;
}

ExportBundleArgs ExportBundleArgs::decode(const ojson& v) {
  RecordReader r(v, "ExportBundleArgs", {"conversation_id", "backups_dir", "output_path", "snapshots", "conv_title"});
  ExportBundleArgs a;
  a.conversation_id = r.req<std::string>("conversation_id");
  a.backups_dir = r.req<std::string>("backups_dir");
  a.output_path = r.req<std::string>("output_path");
  a.snapshots = r.req<std::vector<SnapshotEntry>>("snapshots");
  a.conv_title = r.opt<std::string>("conv_title");
  return a;
}

std::string commit_date_text(std::int64_t timestamp_ms) { return std::to_string(timestamp_ms / 1000) + " +0000"; }

awaitable<void> run_git(const fs::path& work, const std::vector<std::string>& args,
                        const std::vector<std::pair<std::string, std::string>>& extra_env,
                        std::chrono::milliseconds limit) {
  SpawnOptions opt;
  opt.program = "git";
  opt.args = args;
  opt.cwd = work;
  opt.env = {{"GIT_TERMINAL_PROMPT", "0"}};
  opt.env.insert(opt.env.end(), extra_env.begin(), extra_env.end());
  opt.in = Stdio::Null;
  RunResult r;
  try {
    r = co_await run_collect(std::move(opt), limit);
  } catch (const std::exception& e) {
    throw CommandError(std::string("git spawn 失败: ") + e.what());
  }
  if (r.timed_out) throw CommandError("git " + join(args) + " 超时");
  if (!r.status.success())
    throw CommandError("git " + join(args) + " 失败（exit " + std::to_string(r.status.code_or_signal()) + "）：" +
                       prov::lossy_trimmed(r.err));
}

awaitable<ojson> export_history_bundle(fw::App& app, const ExportBundleArgs& args, ExportLimits limits) {
  auto data = app.paths().app_local_data_dir();
  if (!data) throw CommandError("拿不到 app_local_data_dir: 无法确定本地数据目录");
  if (!is_single_folder_name(args.conversation_id))
    throw CommandError("conversation_id 不能用作目录名: " + args.conversation_id);
  const fs::path output(args.output_path);
  if (!output.is_absolute()) throw CommandError("output_path 必须是绝对路径: " + args.output_path);
  const fw::PathArgs paths(app);
  const auto targets = [&] {
    try {
      return export_targets(paths, args);
    } catch (const fw::ServiceError& e) {
      throw CommandError(e.what());
    }
  }();
  if (!running_exports().claim(args.conversation_id))
    throw CommandError("此 conv 正在导出，请等它结束: " + args.conversation_id);
  Claim claim{args.conversation_id};

  const fs::path work = *data / "kelvro" / "exports-tmp" / args.conversation_id;
  co_await remove_work(work);
  {
    std::error_code ec;
    fs::create_directories(work, ec);
    if (ec) throw CommandError("建工作目录失败: " + prov::os_error_text(ec));
  }

  // From here on the work folder goes away whatever happens.
  std::exception_ptr failure;
  std::uint64_t commits = 0;
  try {
    co_await fw::run_blocking([&paths, &targets] { make_output_dir(paths, targets.output_dir); });
    const auto step = limits.git_step;
    const std::vector<std::pair<std::string, std::string>> no_env;
    const std::vector<std::vector<std::string>> setup = {
        {"init", "--quiet", "--initial-branch=main"}, {"config", "commit.gpgsign", "false"},
        {"config", "core.autocrlf", "false"},         {"config", "user.email", EXPORT_USER_EMAIL},
        {"config", "user.name", EXPORT_USER_NAME},
    };
    for (const auto& git_args : setup) co_await run_git(work, git_args, no_env, step);
    const std::vector<std::string> add_args = {"add", "-A"};

    const std::string title = args.conv_title.value_or("");
    for (const auto& snap : args.snapshots) {
      auto job = [&work, &paths, &args, &snap] { return apply_snapshot(work, paths, args.backups_dir, snap); };
      auto err = co_await fw::run_blocking(std::move(job));
      if (err) throw CommandError(*err);
      co_await run_git(work, add_args, no_env, step);
      const std::string date = commit_date_text(snap.timestamp);
      const std::string message = title.empty() ? "snapshot @ " + date : "snapshot @ " + date + " (" + title + ")";
      // git reads a raw date as "@<seconds> <zone>"; it cannot record a time before 1970.
      const std::int64_t secs = snap.timestamp / 1000;
      const std::string git_date = "@" + std::to_string(secs < 0 ? 0 : secs) + " +0000";
      const std::vector<std::string> commit_args = {"commit", "--quiet", "--allow-empty", "-m", message};
      const std::vector<std::pair<std::string, std::string>> dates = {{"GIT_AUTHOR_DATE", git_date},
                                                                      {"GIT_COMMITTER_DATE", git_date}};
      co_await run_git(work, commit_args, dates, step);
      ++commits;
    }
    if (commits == 0) throw CommandError("此 conv 没有任何 snapshot，无法导出");
    // git writes the bundle inside the work folder; the host then writes it to the output
    // path it checked, so git never opens a path of the page's.
    const fs::path made = work / ".git" / "export.bundle";
    const std::vector<std::string> bundle_args = {"bundle", "create", made.string(), "--all"};
    co_await run_git(work, bundle_args, no_env, step);
    co_await fw::run_blocking([&paths, &made, &targets] { write_output(paths, made, targets.output); });
  } catch (...) {
    failure = std::current_exception();
  }
  co_await remove_work(work);
  if (failure) std::rethrow_exception(failure);

  ojson result = ojson::object();
  result["bundle_path"] = args.output_path;
  result["commit_count"] = commits;
  co_return result;
}

awaitable<ojson> file_history_export_bundle(Invocation& inv) {
  auto args = inv.arg<ExportBundleArgs>("args");
  co_return co_await export_history_bundle(inv.app(), args);
}

}  // namespace kelvro

#pragma GCC diagnostic pop
