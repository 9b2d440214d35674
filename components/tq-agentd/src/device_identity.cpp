#include "tq_agentd/device_identity.hpp"

#include <cerrno>
#include <fstream>
#include <iterator>
#include <string_view>

#include "private_file.hpp"
#include "tq_core/log.hpp"
#include "tq_core/text.hpp"
#include "white_space.hpp"

namespace tq_agentd::device_identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tq_agentd::device_identity";

IoError io_error(std::error_code code, std::string_view what, const fs::path& path) {
  return IoError{code, std::string(what) + " " + path.string() + ": " + code.message()};
}

}  // namespace

std::expected<tq_core::DeviceId, IoError> mint(const fs::path& file) {
  const auto id = tq_core::DeviceId::generate();
  if (file.has_parent_path()) {
    if (auto made = detail::create_private_folders(file.parent_path()); !made)
      return std::unexpected(io_error(made.error().code, "could not create", made.error().path));
  }
  auto pending = detail::PendingFile::write(file, id.to_string());
  if (!pending) return std::unexpected(io_error(pending.error().code, "could not write", file));
  if (auto placed = pending->commit(); !placed)
    return std::unexpected(io_error(placed.error().code, "could not write", file));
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
  if (!in) return std::unexpected(io_error(detail::last_stream_error(), "could not read", file));
  const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (in.bad())
    return std::unexpected(io_error(detail::last_stream_error(), "could not read", file));

  // Bytes that are not text are a read failure, not a corrupt identity: the agent stops rather
  // than give the device a second identity over a file it cannot make sense of.
  if (tq_core::text::to_valid_utf8(content) != content)
    return std::unexpected(
        IoError{std::make_error_code(std::errc::illegal_byte_sequence),
                "could not read " + file.string() + ": stream did not contain valid UTF-8"});

  if (auto id = tq_core::DeviceId::parse(detail::trim_white_space(content))) return *id;
  tq_core::log::warn(kTarget, "device-id file is corrupt; minting a new device identity",
                     {{"path", file.string()}});
  return mint(file);
}

}  // namespace tq_agentd::device_identity
