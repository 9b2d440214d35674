// Crashes on purpose, after saying that it ran: the Windows tree's proof that a test program
// that crashes under Wine fails its test instead of passing.
#include <cstdio>

int main() {
  std::puts("tq-crash: running");
  std::fflush(stdout);
  volatile int* nowhere = nullptr;
  *nowhere = 1;
  std::puts("tq-crash: still alive");
  return 0;
}
