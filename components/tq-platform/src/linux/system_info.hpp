#pragma once

#include <map>
#include <string>
#include <string_view>

#include "tq_platform/probes.hpp"

namespace tq_platform::linux_impl {

// The assignments of an os-release file, with shell quoting and escapes undone.
std::map<std::string, std::string> parse_os_release(std::string_view text);

// The distribution's name and version, then the kernel release in parentheses, in the manner of
// the Windows form "11 (22631)"; whatever is unknown is left out, "unknown" when nothing is known.
std::string format_os_version(const std::map<std::string, std::string>& os_release,
                              std::string_view kernel_release);

SystemSnapshot read_system_snapshot();

}  // namespace tq_platform::linux_impl
