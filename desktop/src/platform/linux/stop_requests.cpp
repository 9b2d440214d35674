#include "platform/stop_requests.hpp"

#include <csignal>

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

namespace tolvenar_desktop::platform {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void install_stop_requests() {
  std::signal(SIGPIPE, SIG_IGN);
  const sigset_t set = stop_signals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void wait_for_stop() {
  const sigset_t set = stop_signals();
  int signal = 0;
  sigwait(&set, &signal);
}

void request_stop() {
  ::kill(::getpid(), SIGTERM);
}

}  // namespace tolvenar_desktop::platform
