#include "os_commands.hpp"

#include "process.hpp"

#include <sys/stat.h>
#include <filesystem>

namespace kelvro {

namespace stdfs = std::filesystem;

ojson open_path_result(bool success, std::optional<std::string> error, std::optional<std::string> opened) {
  ojson r = ojson::object();
  r["success"] = success;
  r["error"] = error ? ojson(*error) : ojson(nullptr);
  r["openedPath"] = opened ? ojson(*opened) : ojson(nullptr);
  return r;
}

namespace {

bool examine(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

// A file URI with every byte outside the unreserved set and "/" percent-encoded.
std::string file_uri(const stdfs::path& p) {
  static const char* hex = "0123456789ABCDEF";
  std::string out = "file://";
  for (unsigned char c : p.string()) {
    if (std::isalnum(c) || c == '/' || c == '-' || c == '_' || c == '.' || c == '~')
      out += static_cast<char>(c);
    else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

ojson open_path(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  if (!examine(path)) return open_path_result(false, "文件/目录不存在:" + path, std::nullopt);
  SpawnOptions opt;
  opt.program = "xdg-open";
  // One literal argument that no shell reads, made absolute so that a name such as "--help"
  // can never be taken for an option (the launcher takes no "--").
  opt.args = {stdfs::absolute(path).string()};
  opt.in = opt.out = opt.err = Stdio::Null;
  opt.for_user = true;  // what it opens stays open after the application has gone
  std::unique_ptr<ChildProcess> child;
  try {
    child = ChildProcess::spawn(fw::Runtime::get().executor(), opt);
  } catch (const SpawnError& e) {
    return open_path_result(false, std::string(e.what()), std::nullopt);
  }
  child->set_kill_on_drop(false);
  auto status = child->wait_blocking(std::nullopt);
  if (!status || !status->success()) {
    int code = status ? status->code_or_signal() : -1;
    return open_path_result(false, "启动器退出码 " + std::to_string(code), std::nullopt);
  }
  return open_path_result(true, std::nullopt, path);
}

ojson reveal_in_folder(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  if (!examine(path)) return open_path_result(false, "文件不存在:" + path, std::nullopt);
  stdfs::path abs = stdfs::absolute(path);
  // Ask the file manager over D-Bus to show the item selected; without one, open the folder.
  // Both values are passed as arguments, never as part of the script text.
  SpawnOptions opt;
  opt.program = "/bin/sh";
  opt.args = {"-c",
              "gdbus call --session --dest org.freedesktop.FileManager1 --object-path /org/freedesktop/FileManager1 "
              "--method org.freedesktop.FileManager1.ShowItems \"['$1']\" '' >/dev/null 2>&1 || exec xdg-open \"$2\"",
              "reveal", file_uri(abs), abs.parent_path().string()};
  opt.in = opt.out = opt.err = Stdio::Null;
  opt.kill_on_drop = false;
  opt.for_user = true;
  try {
    auto child = ChildProcess::spawn(fw::Runtime::get().executor(), opt);
    child->set_kill_on_drop(false);  // not awaited; reaped in the background
  } catch (const SpawnError& e) {
    return open_path_result(false, std::string(e.what()), std::nullopt);
  }
  return open_path_result(true, std::nullopt, path);
}

namespace {

// The project-instruction files the front end looks for in the folders above a working
// folder: those names, in that many folders, may be read there and nothing else.
constexpr const char* kInstructionFiles[] = {"KELVRO.md", "AGENTS.md"};
constexpr int kInstructionParents = 3;

void allow_instruction_files_above(fw::FsScope& scope, const std::string& folder) {
  auto dir = std::filesystem::path(folder).lexically_normal();
  while (dir.native().size() > 1 && dir.native().back() == '/') dir = dir.native().substr(0, dir.native().size() - 1);
  for (int i = 0; i < kInstructionParents; ++i) {
    auto parent = dir.parent_path();
    if (parent.empty() || parent == dir) break;
    for (const char* name : kInstructionFiles) scope.allow_read_file(parent / name);
    dir = parent;
  }
}

}  // namespace

ojson workdir_allow_path(Invocation& inv) {
  auto path = inv.arg<std::string>("path");
  if (path.empty() || path.front() != '/') throw CommandError("workdir_allow_path 需要绝对路径，收到: " + path);
  if (path.find_first_not_of('/') == std::string::npos)
    throw CommandError("拒绝把根目录加进 fs scope: " + path + " —— 至少需要一层子目录");
  // "/.." and the like name the root too once resolved.
  auto canonical = fw::FsScope::canonical(path);
  if (canonical && canonical->string() == "/")
    throw CommandError("拒绝把根目录加进 fs scope: " + path + " —— 至少需要一层子目录");
  try {
    inv.app().fs_scope().allow_directory(path);
    allow_instruction_files_above(inv.app().fs_scope(), path);
  } catch (const std::exception& e) {
    throw CommandError(std::string("allow_directory 失败: ") + e.what());
  }
  return nullptr;
}

}  // namespace kelvro
