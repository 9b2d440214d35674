#include "tray/show_main_window.hpp"

#include "context/context.hpp"

namespace tolvenar_desktop::tray {

void show_main_window(App& app) {
  const std::string_view label = context::MAIN_WINDOW.label;
  if (!app.has_window(label)) return;
  for (WindowOp op : {WindowOp::Show, WindowOp::Unminimize, WindowOp::SetFocus})
    (void)app.window(label, op);
}

}  // namespace tolvenar_desktop::tray
