// The OS-information service: platform "linux", the processor architecture, OS type and
// family, the distribution's version, the user's locale (BCP-47) and the executable suffix.
#include "services.hpp"

#include "kelvro/fw/command_service.hpp"

#include <sys/utsname.h>
#include <cstdlib>
#include <fstream>

namespace kelvro::fw {

namespace {

std::string uname_field(bool machine) {
  struct utsname u {};
  if (::uname(&u) != 0) return {};
  return machine ? u.machine : u.release;
}

// The architecture in the names the rest of the system uses ("x86_64", "aarch64", ...).
std::string arch_name() {
  std::string m = uname_field(true);
  if (m == "amd64") return "x86_64";
  if (m == "arm64") return "aarch64";
  if (m == "i386" || m == "i486" || m == "i586" || m == "i686") return "x86";
  if (m.rfind("armv7", 0) == 0) return "arm";
  return m.empty() ? "unknown" : m;
}

// VERSION_ID of /etc/os-release (the distribution's version), else the kernel release.
std::string os_version(const std::string& os_release_file) {
  std::ifstream f(os_release_file);
  for (std::string line; std::getline(f, line);) {
    if (line.rfind("VERSION_ID=", 0) != 0) continue;
    std::string v = line.substr(11);
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
      v = v.substr(1, v.size() - 2);
    if (!v.empty()) return v;
  }
  std::string k = uname_field(false);
  return k.empty() ? "unknown" : k;
}

// The locale of a POSIX locale name ("zh_CN.UTF-8", "en_US@euro") in BCP-47 form ("zh-CN",
// "en-US"); nullopt for "C", "POSIX" and names without a language.
std::optional<std::string> bcp47_from_posix_locale(const std::string& name) {
  std::string s = name.substr(0, name.find_first_of(".@"));
  if (s.empty() || s == "C" || s == "POSIX") return std::nullopt;
  for (auto& ch : s)
    if (ch == '_') ch = '-';
  for (unsigned char ch : s)
    if (!std::isalnum(ch) && ch != '-') return std::nullopt;
  if (!std::isalpha(static_cast<unsigned char>(s[0]))) return std::nullopt;
  return s;
}

// The locale that decides the user's language: LC_ALL, then LC_MESSAGES, then LANG.
std::optional<std::string> user_locale() {
  for (const char* var : {"LC_ALL", "LC_MESSAGES", "LANG"}) {
    const char* v = std::getenv(var);
    if (v && *v) return bcp47_from_posix_locale(v);
  }
  return std::nullopt;
}

class OsService : public CommandService {
 public:
  explicit OsService(App& app) : CommandService("os") {
    std::string release = app.option("os-release-file").value_or("/etc/os-release");
    on("platform", [](ServiceCall&) { return ojson("linux"); });
    on("os_type", [](ServiceCall&) { return ojson("linux"); });
    on("family", [](ServiceCall&) { return ojson("unix"); });
    on("arch", [](ServiceCall&) { return ojson(arch_name()); });
    on("version", [release](ServiceCall&) { return ojson(os_version(release)); });
    on("exe_extension", [](ServiceCall&) { return ojson(""); });
    on("locale", [](ServiceCall&) {
      auto l = user_locale();
      return l ? ojson(*l) : ojson(nullptr);
    });
  }
};

}  // namespace

std::unique_ptr<Service> make_os_service(App& app) { return std::make_unique<OsService>(app); }

}  // namespace kelvro::fw
