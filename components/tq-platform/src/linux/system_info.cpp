#include "linux/system_info.hpp"

#include <array>
#include <fstream>
#include <sstream>

#include <sys/sysinfo.h>
#include <sys/utsname.h>
#include <unistd.h>

#include "tq_core/text.hpp"

namespace tq_platform::linux_impl {
namespace {

std::string unquote(std::string_view value) {
  std::string out;
  char quote = 0;
  for (std::size_t i = 0; i < value.size(); ++i) {
    const char c = value[i];
    if (quote == 0 && (c == '"' || c == '\'')) {
      quote = c;
    } else if (quote != 0 && c == quote) {
      quote = 0;
    } else if (c == '\\' && quote != '\'' && i + 1 < value.size()) {
      out.push_back(value[++i]);
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string read_os_release_file() {
  // The file under /etc overrides the one the distribution ships under /usr/lib.
  for (const char* path : {"/etc/os-release", "/usr/lib/os-release"}) {
    std::ifstream in(path);
    if (!in) continue;
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  return {};
}

}  // namespace

std::map<std::string, std::string> parse_os_release(std::string_view text) {
  std::map<std::string, std::string> values;
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
      line.remove_suffix(1);
    if (line.empty() || line.front() == '#') continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    values[std::string(line.substr(0, eq))] = unquote(line.substr(eq + 1));
  }
  return values;
}

std::string format_os_version(const std::map<std::string, std::string>& os_release,
                              std::string_view kernel_release) {
  const auto get = [&](const char* key) -> std::string {
    const auto it = os_release.find(key);
    return it == os_release.end() ? std::string{} : it->second;
  };
  std::string distribution = get("NAME");
  const std::string version = get("VERSION_ID");
  if (distribution.empty()) distribution = get("ID");
  if (!version.empty()) distribution += (distribution.empty() ? "" : " ") + version;
  std::string out = distribution;
  if (!kernel_release.empty()) {
    if (out.empty())
      out = std::string(kernel_release);
    else
      out += " (" + std::string(kernel_release) + ")";
  }
  return out.empty() ? "unknown" : tq_core::text::to_valid_utf8(out);
}

SystemSnapshot read_system_snapshot() {
  SystemSnapshot snapshot;
  struct utsname names {};
  const bool have_uname = uname(&names) == 0;
  snapshot.os_name = have_uname && names.sysname[0] != '\0' ? names.sysname : "Linux";
  snapshot.os_version =
      format_os_version(parse_os_release(read_os_release_file()), have_uname ? names.release : "");

  std::array<char, 256> host{};
  if (gethostname(host.data(), host.size() - 1) == 0 && host[0] != '\0')
    snapshot.hostname = tq_core::text::to_valid_utf8(host.data());
  else
    snapshot.hostname = "unknown";

  struct sysinfo info {};
  if (sysinfo(&info) == 0)
    snapshot.total_memory_bytes =
        static_cast<std::uint64_t>(info.totalram) * static_cast<std::uint64_t>(info.mem_unit);
  return snapshot;
}

}  // namespace tq_platform::linux_impl
