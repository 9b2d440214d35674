#pragma once

#include <string_view>

namespace tq_agentd::detail {

// Removes Unicode white space (every character with the White_Space property) at both ends.
// Bytes that are not well-formed UTF-8 stay where they are.
std::string_view trim_white_space(std::string_view text);

}  // namespace tq_agentd::detail
