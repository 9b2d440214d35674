#pragma once

// The window's command grants: which commands of the framework's own facilities and its plug-ins
// ("plugin:<facility>|<command>") the page in the window "main" may invoke. They are fixed data;
// nothing changes them at run time. The shell's own 26 commands carry no grant: they run for
// the embedded page and are refused for any other origin.

#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tolvenar_desktop::permissions {

// One granted command and the permission it comes from.
struct Grant {
  std::string_view facility;
  std::string_view command;
  std::string_view permission;
};

// The 112 grants of the window "main", for local content only.
std::span<const Grant> window_grants();

// Where the invoking page came from: the embedded assets, or anywhere else.
enum class Origin { Local, Remote };

// Lets an invocation through, or refuses it with "Command <name> not allowed by ACL".
std::expected<void, std::string> check(std::string_view command, std::string_view window_label,
                                       Origin origin);

}  // namespace tolvenar_desktop::permissions
