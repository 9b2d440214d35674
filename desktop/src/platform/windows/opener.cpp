#include "platform/windows/opener.hpp"

#include <windows.h>
// After windows.h, whose types they use.
#include <objbase.h>
#include <shellapi.h>

#include "tq_core/io_error.hpp"
#include "tq_core/wide_text.hpp"

namespace tolvenar_desktop::platform {

std::expected<void, std::string> open_with_default_handler(const std::string& url) {
  // Shell extensions that a handler may bring in expect COM on the calling thread.
  const HRESULT com = CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE);
  const std::wstring address = tq_core::text::to_wide(url);
  SHELLEXECUTEINFOW execute{};
  execute.cbSize = sizeof execute;
  // No dialog of the system's when it fails: the failure goes back to the page as text.
  execute.fMask = SEE_MASK_FLAG_NO_UI | SEE_MASK_NOASYNC;
  execute.lpFile = address.c_str();
  execute.nShow = SW_SHOWNORMAL;
  const bool opened = ShellExecuteExW(&execute);
  const DWORD error = opened ? ERROR_SUCCESS : GetLastError();
  if (SUCCEEDED(com)) CoUninitialize();
  if (!opened)
    return std::unexpected(tq_core::system_error_text(
        std::error_code(static_cast<int>(error), std::system_category())));
  return {};
}

}  // namespace tolvenar_desktop::platform
