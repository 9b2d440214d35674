#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tolvenar_desktop::commands {

// Whether an address from the agent may be handed to the browser: scheme http or https in any
// letter case, "//" and a host, and no white space, control character or user information
// anywhere. Anything else (file:, javascript:, a local path, a malformed address) is refused
// with a text that says why; the address itself is not repeated.
std::expected<void, std::string> check_web_address(std::string_view url);

}  // namespace tolvenar_desktop::commands
