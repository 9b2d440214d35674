#include "commands/web_address.hpp"

#include <algorithm>

namespace tolvenar_desktop::commands {
namespace {

std::unexpected<std::string> refused(std::string_view why) {
  return std::unexpected("the agent's address was not opened: " + std::string(why));
}

bool equals_ignoring_case(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == y;
         });
}

}  // namespace

std::expected<void, std::string> check_web_address(std::string_view url) {
  for (unsigned char c : url)
    if (c <= 0x20 || c == 0x7f) return refused("it holds white space or control characters");
  const std::size_t colon = url.find(':');
  if (colon == std::string_view::npos) return refused("it is not a web address");
  const std::string_view scheme = url.substr(0, colon);
  if (!equals_ignoring_case(scheme, "http") && !equals_ignoring_case(scheme, "https"))
    return refused("only http and https addresses are opened");
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return refused("it is not a web address");
  rest.remove_prefix(2);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  if (authority.find('@') != std::string_view::npos) return refused("it carries user information");
  if (authority.empty() || authority.front() == ':') return refused("it names no host");
  return {};
}

}  // namespace tolvenar_desktop::commands
