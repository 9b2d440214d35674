#include "tq_agentd/device_identity.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <optional>
#include <string_view>

#include "tq_core/log.hpp"
#include "tq_core/uuid.hpp"

namespace tq_agentd::device_identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tq_agentd::device_identity";

IoError io_error(std::error_code code, std::string_view what, const fs::path& path) {
  return IoError{code, std::string(what) + " " + path.string() + ": " + code.message()};
}

// The error of the last failed stream operation, as far as the library reports one.
std::error_code last_error() {
  const int code = errno;
  return code != 0 ? std::error_code(code, std::generic_category())
                   : std::make_error_code(std::errc::io_error);
}

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f ||
         c == 0x3000;
}

// The code point encoded by exactly `bytes`, when they are one well-formed UTF-8 sequence.
std::optional<char32_t> decode_one(std::string_view bytes) {
  if (bytes.empty()) return std::nullopt;
  const auto b0 = static_cast<unsigned char>(bytes[0]);
  std::size_t length;
  char32_t c;
  if (b0 < 0x80) {
    length = 1;
    c = b0;
  } else if (b0 >= 0xc2 && b0 < 0xe0) {
    length = 2;
    c = b0 & 0x1f;
  } else if (b0 >= 0xe0 && b0 < 0xf0) {
    length = 3;
    c = b0 & 0x0f;
  } else {
    return std::nullopt;  // white space never needs four bytes
  }
  if (bytes.size() != length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    const auto b = static_cast<unsigned char>(bytes[i]);
    if ((b & 0xc0) != 0x80) return std::nullopt;
    c = (c << 6) | (b & 0x3f);
  }
  if (length == 3 && c < 0x800) return std::nullopt;
  return c;
}

// Removes Unicode white space at both ends. Bytes that are not well-formed UTF-8 stay, and then
// never parse as an identity.
std::string_view trim_white_space(std::string_view text) {
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (auto c = decode_one(text.substr(0, n)); c && is_white_space(*c)) {
        text.remove_prefix(n);
        trimmed = true;
        break;
      }
    }
  }
  for (bool trimmed = true; trimmed && !text.empty();) {
    trimmed = false;
    for (std::size_t n = 1; n <= 3 && n <= text.size(); ++n) {
      if (auto c = decode_one(text.substr(text.size() - n)); c && is_white_space(*c)) {
        text.remove_suffix(n);
        trimmed = true;
        break;
      }
    }
  }
  return text;
}

// The folders are made one by one so that each one created here is the user's alone.
std::expected<void, IoError> create_folders(const fs::path& dir) {
  fs::path partial;
  for (const auto& part : dir) {
    partial /= part;
    std::error_code ec;
    if (fs::create_directory(partial, ec)) {
      fs::permissions(partial, fs::perms::owner_all, fs::perm_options::replace, ec);
      if (ec) return std::unexpected(io_error(ec, "could not create", partial));
    } else if (ec) {
      return std::unexpected(io_error(ec, "could not create", partial));
    }
  }
  return {};
}

// Writes the content beside the file and renames it into place: readers see the old file or the
// whole new one. The temporary file is restricted before anything is written into it.
std::expected<void, IoError> write_private_file(const fs::path& file, std::string_view content) {
  const fs::path temp = file.parent_path() / ("." + file.filename().string() + "." +
                                              tq_core::fmt_uuid_hyphenated(tq_core::new_uuid_v7()));
  auto fail = [&](std::error_code code) {
    std::error_code ignored;
    fs::remove(temp, ignored);
    return std::unexpected(io_error(code, "could not write", file));
  };
  std::ofstream out(temp, std::ios::binary | std::ios::trunc);
  if (!out) return fail(last_error());
  std::error_code ec;
  fs::permissions(temp, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace,
                  ec);
  if (ec) return fail(ec);
  out.write(content.data(), static_cast<std::streamsize>(content.size()));
  out.close();
  if (!out) return fail(last_error());
  fs::rename(temp, file, ec);
  if (ec) return fail(ec);
  return {};
}

}  // namespace

std::expected<tq_core::DeviceId, IoError> mint(const fs::path& file) {
  const auto id = tq_core::DeviceId::generate();
  if (file.has_parent_path()) {
    if (auto made = create_folders(file.parent_path()); !made)
      return std::unexpected(std::move(made.error()));
  }
  if (auto written = write_private_file(file, id.to_string()); !written)
    return std::unexpected(std::move(written.error()));
  return id;
}

std::expected<tq_core::DeviceId, IoError> load_or_create(const fs::path& data_dir) {
  const fs::path file = data_dir / kFileName;

  std::error_code ec;
  const auto status = fs::status(file, ec);
  if (status.type() == fs::file_type::not_found) return mint(file);
  if (ec) return std::unexpected(io_error(ec, "could not read", file));
  if (fs::is_directory(status))
    return std::unexpected(
        io_error(std::make_error_code(std::errc::is_a_directory), "could not read", file));

  errno = 0;
  std::ifstream in(file, std::ios::binary);
  if (!in) return std::unexpected(io_error(last_error(), "could not read", file));
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad()) return std::unexpected(io_error(last_error(), "could not read", file));

  if (auto id = tq_core::DeviceId::parse(trim_white_space(content))) return *id;
  tq_core::log::warn(kTarget, "device-id file is corrupt; minting a new device identity",
                     {{"path", file.string()}});
  return mint(file);
}

}  // namespace tq_agentd::device_identity
