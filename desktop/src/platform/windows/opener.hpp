#pragma once

// The opener of the Windows program: a web address handed to the system's default handler (the
// shell's execute operation, default verb, a normally shown window). On Linux the native program
// opens addresses through its toolkit, which needs the display's launch context.

#include <expected>
#include <string>

namespace tolvenar_desktop::platform {

// Callers have checked the address (commands/web_address.hpp). On failure the system's text; the
// system shows no dialog of its own.
std::expected<void, std::string> open_with_default_handler(const std::string& url);

}  // namespace tolvenar_desktop::platform
