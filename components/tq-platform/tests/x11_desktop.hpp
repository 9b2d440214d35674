#pragma once

// Xlib's macros (None, Bool, Status) collide with names inside GoogleTest: include this header
// after it.
#include <memory>
#include <string>
#include <string_view>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace tq_platform::testing {

struct DisplayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using DisplayPtr = std::unique_ptr<Display, DisplayCloser>;

// The test's own client of the private server: it plays the window manager and the programs.
class Desktop {
 public:
  explicit Desktop(const std::string& name) : display_(XOpenDisplay(name.c_str())) {}
  Display* get() const { return display_.get(); }
  Window root() const { return DefaultRootWindow(display_.get()); }
  Atom atom(const char* name) const { return XInternAtom(display_.get(), name, False); }

  Window make_window() {
    const Window w = XCreateSimpleWindow(get(), root(), 0, 0, 100, 100, 0, 0, 0);
    XSync(get(), False);
    return w;
  }
  void set_bytes(Window w, const char* property, Atom type, std::string_view bytes) {
    XChangeProperty(get(), w, atom(property), type, 8, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(bytes.data()),
                    static_cast<int>(bytes.size()));
    XSync(get(), False);
  }
  void set_cardinal(Window w, const char* property, Atom type, unsigned long value) {
    XChangeProperty(get(), w, atom(property), type, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(&value), 1);
    XSync(get(), False);
  }
  void activate(Window w) { set_cardinal(root(), "_NET_ACTIVE_WINDOW", XA_WINDOW, w); }

  void fill(int x, int y, int width, int height, unsigned long rgb) {
    GC gc = XCreateGC(get(), root(), 0, nullptr);
    XSetForeground(get(), gc, rgb);
    XFillRectangle(get(), root(), gc, x, y, static_cast<unsigned>(width),
                   static_cast<unsigned>(height));
    XFreeGC(get(), gc);
    XSync(get(), False);
  }

  // Resizes the screen the way a display settings tool does through RandR: the one output is
  // switched off, the screen given its new size, and the output switched on again with a mode of
  // that size. Xvfb allows sizes up to the one it started with.
  bool resize(int width, int height) {
    std::unique_ptr<XRRScreenResources, decltype(&XRRFreeScreenResources)> res(
        XRRGetScreenResources(get(), root()), &XRRFreeScreenResources);
    if (!res || res->ncrtc < 1 || res->noutput < 1) return false;
    XRRSetCrtcConfig(get(), res.get(), res->crtcs[0], CurrentTime, 0, 0, None, RR_Rotate_0, nullptr,
                     0);
    XRRSetScreenSize(get(), root(), width, height, width / 4, height / 4);
    RRMode mode = None;
    for (int i = 0; i < res->nmode; ++i)
      if (res->modes[i].width == static_cast<unsigned>(width) &&
          res->modes[i].height == static_cast<unsigned>(height))
        mode = res->modes[i].id;
    if (mode == None) {
      std::string name = std::to_string(width) + "x" + std::to_string(height);
      XRRModeInfo info{};
      info.width = static_cast<unsigned>(width);
      info.height = static_cast<unsigned>(height);
      info.name = name.data();
      info.nameLength = static_cast<unsigned>(name.size());
      mode = XRRCreateMode(get(), root(), &info);
      XRRAddOutputMode(get(), res->outputs[0], mode);
    }
    const Status status = XRRSetCrtcConfig(get(), res.get(), res->crtcs[0], CurrentTime, 0, 0, mode,
                                           RR_Rotate_0, res->outputs, 1);
    XSync(get(), False);
    return status == RRSetConfigSuccess;
  }

  void add_monitor(const char* name, int x, int y, int width, int height, bool primary) {
    std::unique_ptr<XRRMonitorInfo, decltype(&XFree)> m(XRRAllocateMonitor(get(), 0), &XFree);
    m->name = atom(name);
    m->primary = primary;
    m->automatic = False;
    m->x = x;
    m->y = y;
    m->width = width;
    m->height = height;
    m->mwidth = width / 4;
    m->mheight = height / 4;
    XRRSetMonitor(get(), root(), m.get());
    XSync(get(), False);
  }

 private:
  DisplayPtr display_;
};

}  // namespace tq_platform::testing
