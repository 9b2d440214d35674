#pragma once

#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include <sys/types.h>

namespace tq_platform::testing {

struct XvfbOptions {
  std::string geometry = "640x480x24";
  // ":N" to take that display (to stand in for one that went away); empty: the first free one.
  std::string display;
  // Further server arguments, e.g. {"-extension", "MIT-SCREEN-SAVER"} to run without it.
  std::vector<std::string> arguments;
};

// A private X server for one test, so that tests which move the pointer, change the root
// window's properties or need an exact screen layout cannot disturb each other.
class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry = "640x480x24");
  explicit Xvfb(XvfbOptions options);
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  pid_t pid() const { return pid_; }
  // Freezes and thaws the server (SIGSTOP, SIGCONT): it keeps its connections but answers nothing.
  void pause();
  void resume();
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// A server on a display number far above those that servers pick for themselves (the lowest free
// one), for tests that take their display down and bring it back under the same name: no other
// server on the machine takes the number meanwhile. Not running when no number could be had.
std::unique_ptr<Xvfb> start_on_spare_display(XvfbOptions options = {});

// Runs a program with DISPLAY set to `display`; its exit status (-1 when it could not run).
int run_on_display(const std::string& display, std::initializer_list<std::string> argv);

}  // namespace tq_platform::testing
