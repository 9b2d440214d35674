#pragma once

#include <initializer_list>
#include <string>

#include <sys/types.h>

namespace tq_platform::testing {

// A private X server for one test, so that tests which move the pointer, change the root
// window's properties or need an exact screen layout cannot disturb each other.
class Xvfb {
 public:
  explicit Xvfb(const std::string& geometry = "640x480x24");
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool running() const { return pid_ > 0 && !name_.empty(); }
  const std::string& name() const { return name_; }  // ":N"
  void stop();

 private:
  pid_t pid_ = -1;
  std::string name_;
};

// Runs a program with DISPLAY set to `display`; its exit status (-1 when it could not run).
int run_on_display(const std::string& display, std::initializer_list<std::string> argv);

}  // namespace tq_platform::testing
