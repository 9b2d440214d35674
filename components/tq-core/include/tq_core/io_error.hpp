#pragma once

#include <string>
#include <string_view>
#include <system_error>

#include "tq_core/diag.hpp"

namespace tq_core {

// The system's message for an operating-system error followed by its number, as in
// "No such file or directory (os error 2)"; other errors give their message alone.
inline std::string system_error_text(const std::error_code& code) {
  // Asio reports the same numbers under a category of its own.
  const std::string_view category = code.category().name();
  if (code.category() == std::system_category() || code.category() == std::generic_category() ||
      category == "asio.system")
    return code.message() + " (os error " + std::to_string(code.value()) + ")";
  return code.message();
}

// A failure of the operating system's I/O: the system's error and a text naming what failed and
// where, e.g. "could not read /home/u/.local/share/tolvenar/orlune/device-id: Permission denied".
struct IoError {
  std::error_code code;
  std::string message;

  static IoError from_errno(int errno_value, const std::string& what) {
    const std::error_code code(errno_value, std::generic_category());
    return {code, what + ": " + code.message()};
  }

  const std::string& to_string() const { return message; }
  void debug(diag::Formatter& f) const {
    diag::Struct(f, "IoError").field("code", code.value()).field("message", message).finish();
  }
  friend bool operator==(const IoError&, const IoError&) = default;
};

}  // namespace tq_core
