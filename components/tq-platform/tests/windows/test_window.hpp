#pragma once

// A window of the test program in front of the desktop, for the Windows tests that need one.

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include <windows.h>

namespace tq_platform::testing {

// A window of this program, shown in front, on a thread of its own with its message loop.
class TestWindow {
 public:
  TestWindow(std::wstring title, COLORREF colour) : title_(std::move(title)), colour_(colour) {
    thread_ = std::thread([this] { loop(); });
    while (!ready_) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ~TestWindow() {
    PostMessageW(window_, WM_CLOSE, 0, 0);
    thread_.join();
  }

 private:
  static LRESULT CALLBACK procedure(HWND w, UINT m, WPARAM wp, LPARAM lp) {
    if (m == WM_DESTROY) {
      PostQuitMessage(0);
      return 0;
    }
    return DefWindowProcW(w, m, wp, lp);
  }
  void loop() {
    WNDCLASSW wc{};
    wc.lpfnWndProc = procedure;
    wc.hInstance = GetModuleHandleW(nullptr);
    wc.lpszClassName = L"TqPlatformTestWindow";
    wc.hbrBackground = CreateSolidBrush(colour_);
    RegisterClassW(&wc);
    window_ =
        CreateWindowExW(WS_EX_TOPMOST, wc.lpszClassName, title_.c_str(), WS_POPUP | WS_VISIBLE, 0,
                        0, 200, 150, nullptr, nullptr, wc.hInstance, nullptr);
    SetForegroundWindow(window_);
    UpdateWindow(window_);
    ready_ = true;
    MSG msg;
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
  }

  std::wstring title_;
  COLORREF colour_;
  HWND window_ = nullptr;
  std::atomic<bool> ready_ = false;
  std::thread thread_;
};

}  // namespace tq_platform::testing
