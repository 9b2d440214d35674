// The texts of a browser sign-in: the link address, the callback's query, the answer page.

#include <array>
#include <cstddef>
#include <span>
#include <string>

#include "tq_agentd/device_link.hpp"
#include "tq_core/random.hpp"
#include "tq_core/text.hpp"
#include "tq_core/uuid.hpp"

namespace tq_agentd::device_link {
namespace {

constexpr std::string_view kHex = "0123456789ABCDEF";

bool is_unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~';
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool is_blank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\f' || c == '\v';
}

std::string page(std::string_view title, std::string_view text) {
  std::string out = "<!doctype html><html><head><meta charset=\"utf-8\"><title>";
  out.append(title);
  out.append(
      "</title></head><body style=\"font-family:sans-serif;text-align:center;padding:48px;\"><h2>");
  out.append(title);
  out.append("</h2><p>");
  out.append(text);
  out.append("</p></body></html>");
  return out;
}

}  // namespace

std::string percent_encode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (const char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    if (is_unreserved(c)) {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 0x0F]);
    }
  }
  return out;
}

std::string percent_decode(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      bytes.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_value(text[i + 1]) >= 0 &&
               hex_value(text[i + 2]) >= 0) {
      bytes.push_back(static_cast<char>(hex_value(text[i + 1]) * 16 + hex_value(text[i + 2])));
      i += 2;
    } else {
      bytes.push_back(c);
    }
  }
  return tq_core::text::to_valid_utf8(bytes);
}

std::map<std::string, std::string, std::less<>> parse_query(std::string_view query) {
  std::map<std::string, std::string, std::less<>> out;
  while (!query.empty()) {
    const auto amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view{} : query.substr(amp + 1);
    const auto eq = piece.find('=');
    if (eq == std::string_view::npos) continue;  // also skips empty pieces
    out.insert_or_assign(percent_decode(piece.substr(0, eq)), percent_decode(piece.substr(eq + 1)));
  }
  return out;
}

std::string_view query_of_request_line(std::string_view line) {
  // The second piece between white space is the request target.
  std::size_t i = 0;
  auto next_piece = [&]() -> std::string_view {
    while (i < line.size() && is_blank(line[i])) ++i;
    const std::size_t begin = i;
    while (i < line.size() && !is_blank(line[i])) ++i;
    return line.substr(begin, i - begin);
  };
  next_piece();
  const std::string_view target = next_piece();
  const auto mark = target.find('?');
  if (mark == std::string_view::npos) return {};
  return target.substr(mark + 1);
}

namespace {

std::string response(std::string_view status, const std::string& body) {
  std::string out = "HTTP/1.1 ";
  out.append(status);
  out.append("\r\nContent-Type: text/html; charset=utf-8\r\nContent-Length: ");
  out.append(std::to_string(body.size()));
  out.append("\r\nConnection: close\r\n\r\n");
  out.append(body);
  return out;
}

}  // namespace

std::string answer(bool has_error) {
  return response(
      "200 OK",
      has_error ? page("Sign-in cancelled", "You can close this tab and return to the desktop app.")
                : page("Device linked",
                       "You're signed in to Tolvenar Orlune. You can close this tab and return to "
                       "the desktop app."));
}

std::string rejection(std::string_view reason) {
  return response("400 Bad Request", page("Sign-in failed", reason));
}

bool carries_state(const std::map<std::string, std::string, std::less<>>& query,
                   std::string_view state) {
  const auto given = query.find("state");
  return given != query.end() && given->second == state;
}

Outcome decide(const std::map<std::string, std::string, std::less<>>& query,
               std::string_view state) {
  if (!carries_state(query, state)) return Failed{std::string(kStateMismatch)};
  if (const auto error = query.find("error"); error != query.end()) {
    if (error->second == "denied") return Denied{};
    return Failed{error->second};
  }
  const auto key = query.find("key");
  if (key == query.end()) return Failed{std::string(kMissingApiKey)};
  auto text = [&](std::string_view name) {
    const auto found = query.find(name);
    return found == query.end() ? std::string() : found->second;
  };
  return Approved{key->second, text("user_name"), text("user_login")};
}

std::optional<std::string> make_state() {
  // Random identifiers (version 4) rather than time-ordered ones: a time-ordered identifier gives
  // away when it was made, and the state value is worth only what cannot be guessed of it.
  std::array<tq_core::Uuid, 2> ids;
  for (auto& id : ids) {
    if (!tq_core::fill_os_random(std::as_writable_bytes(std::span(id.bytes)))) return std::nullopt;
    id.bytes[6] = static_cast<std::uint8_t>((id.bytes[6] & 0x0F) | 0x40);
    id.bytes[8] = static_cast<std::uint8_t>((id.bytes[8] & 0x3F) | 0x80);
  }
  return tq_core::fmt_uuid_hyphenated(ids[0]) + tq_core::fmt_uuid_hyphenated(ids[1]);
}

std::string auth_url(std::string_view base_url, const LinkDevice& device, std::uint16_t port,
                     std::string_view state) {
  while (!base_url.empty() && base_url.back() == '/') base_url.remove_suffix(1);
  std::string out(base_url);
  out.append("/tolvenar/link_device?device_uuid=");
  out.append(percent_encode(device.device_id.to_string()));
  out.append("&name=");
  out.append(percent_encode(device.host_name));
  out.append("&platform=");
  out.append(percent_encode(device.platform));
  out.append("&port=");
  out.append(std::to_string(port));
  out.append("&state=");
  out.append(percent_encode(state));
  return out;
}

}  // namespace tq_agentd::device_link
