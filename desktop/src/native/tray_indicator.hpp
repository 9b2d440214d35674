#pragma once

// The tray icon `main-tray` with its fixed menu (tray/tray.hpp), through the desktop's
// StatusNotifier host (libayatana-appindicator; without a host it falls back to the older
// system-tray protocol). The icon is written once as a PNG into the runtime folder, since the
// indicator takes its image by file.

#include <expected>
#include <filesystem>
#include <string>

#include "commands/command_table.hpp"

namespace tolvenar_desktop::native {

std::expected<void, std::string> build_tray(commands::Context& context,
                                            const std::filesystem::path& runtime_dir);

// Whether the user can see a tray icon now: a StatusNotifier host is registered on the session
// bus, or a system-tray manager runs on the display.
bool tray_icon_visible();

}  // namespace tolvenar_desktop::native
