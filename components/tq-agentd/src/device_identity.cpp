#include "tq_agentd/device_identity.hpp"

#include <string_view>

#include "tq_core/log.hpp"
#include "tq_core/text.hpp"
#include "tq_platform/files.hpp"
#include "white_space.hpp"

namespace tq_agentd::device_identity {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kTarget = "tq_agentd::device_identity";

IoError io_error(const tq_platform::files::FileError& e, std::string_view what) {
  return IoError{e.code, std::string(what) + " " + e.path.string() + ": " + e.reason()};
}

}  // namespace

std::expected<tq_core::DeviceId, IoError> mint(const fs::path& file) {
  const auto id = tq_core::DeviceId::generate();
  if (file.has_parent_path()) {
    if (auto made = tq_platform::files::create_private_folders(file.parent_path()); !made)
      return std::unexpected(io_error(made.error(), "could not create"));
  }
  // Flushed to the disk before the agent goes on: an identity lost to a power cut would give the
  // device a second one at the next start.
  if (auto written = tq_platform::files::write_private_file(file, id.to_string()); !written)
    return std::unexpected(io_error(written.error(), "could not write"));
  return id;
}

std::expected<tq_core::DeviceId, IoError> load_or_create(const fs::path& data_dir) {
  const fs::path file = data_dir / kFileName;

  auto read = tq_platform::files::read_regular_file(file);
  if (!read) return std::unexpected(io_error(read.error(), "could not read"));
  if (!*read) return mint(file);
  const std::string& content = **read;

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
