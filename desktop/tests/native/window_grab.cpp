// tq-window-grab <window id>: the window's own pixels as PPM (P6) on standard output.
//
// The native tests capture the desktop's window while it starts. xwd walks the whole window tree
// from the root to find the visuals under the window, so any other window that goes away during
// that walk (the desktop makes and drops short-lived helper windows while it starts) ends the
// capture with BadWindow although the window asked for is fine. This reads only that window.
//
// Exit codes: 0 with the image, 1 on bad usage or no display, 2 when the window cannot be read
// (gone, unmapped, or a visual without true colour).

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace {

unsigned char error_code = 0;

int remember_error(Display*, XErrorEvent* event) {
  error_code = event->error_code;
  return 0;
}

// The 8-bit value of one channel of a pixel under that channel's mask.
unsigned char channel(unsigned long pixel, unsigned long mask) {
  if (mask == 0) return 0;
  int shift = 0;
  while (((mask >> shift) & 1UL) == 0) ++shift;
  const unsigned long top = mask >> shift;
  return static_cast<unsigned char>(((pixel >> shift) & top) * 255UL / top);
}

int fail(Display* display, const std::string& why) {
  std::fprintf(stderr, "tq-window-grab: %s\n", why.c_str());
  XCloseDisplay(display);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tq-window-grab <window id>\n");
    return 1;
  }
  const Window window = std::strtoul(argv[1], nullptr, 0);
  Display* display = XOpenDisplay(nullptr);
  if (!display) {
    std::fprintf(stderr, "tq-window-grab: cannot open the display\n");
    return 1;
  }
  XSetErrorHandler(remember_error);

  XWindowAttributes attributes;
  if (!XGetWindowAttributes(display, window, &attributes) || error_code != 0)
    return fail(display, "no such window");
  if (attributes.map_state != IsViewable) return fail(display, "the window is not viewable");
  if (attributes.visual->c_class != TrueColor)
    return fail(display, "the window's visual is not true colour");

  // XDestroyImage is a macro, so the owner calls it from a function of its own.
  auto destroy = [](XImage* i) { XDestroyImage(i); };
  std::unique_ptr<XImage, decltype(destroy)> image(
      XGetImage(display, window, 0, 0, attributes.width, attributes.height, AllPlanes, ZPixmap),
      destroy);
  XSync(display, False);
  if (!image || error_code != 0) return fail(display, "the window went away while it was read");

  const Visual& visual = *attributes.visual;
  std::vector<unsigned char> pixels;
  pixels.reserve(static_cast<std::size_t>(image->width) * image->height * 3);
  for (int y = 0; y < image->height; ++y)
    for (int x = 0; x < image->width; ++x) {
      const unsigned long pixel = XGetPixel(image.get(), x, y);
      pixels.push_back(channel(pixel, visual.red_mask));
      pixels.push_back(channel(pixel, visual.green_mask));
      pixels.push_back(channel(pixel, visual.blue_mask));
    }
  std::printf("P6\n%d %d\n255\n", image->width, image->height);
  std::fwrite(pixels.data(), 1, pixels.size(), stdout);
  XCloseDisplay(display);
  return 0;
}
