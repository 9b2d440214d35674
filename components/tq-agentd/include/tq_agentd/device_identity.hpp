#pragma once

#include <expected>
#include <filesystem>
#include <string>
#include <system_error>

#include "tq_core/ids.hpp"
#include "tq_core/io_error.hpp"

namespace tq_agentd::device_identity {

// The name of the file in the data folder that holds the identity.
inline constexpr const char* kFileName = "device-id";

using tq_core::IoError;

// The identity of this device, read from `data_dir`/device-id, or made and written there when the
// file is missing. A file whose text is not an identity (not UUID text, empty) is replaced by a
// new identity with one warning. A file that exists but cannot be read, or whose bytes are not
// UTF-8, is an error: replacing it could give a device that has an identity a second one.
std::expected<tq_core::DeviceId, IoError> load_or_create(const std::filesystem::path& data_dir);

// Makes a new identity and writes its 36-character text as the whole content of `file`, readable
// by the user only, creating the folders on the way (also readable by the user only).
std::expected<tq_core::DeviceId, IoError> mint(const std::filesystem::path& file);

}  // namespace tq_agentd::device_identity
