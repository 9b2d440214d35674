// Waits until the agent answers Ping on its pipe: for the test scripts that run the agent under
// Wine, which have no other way to tell that it serves. Prints the wait in milliseconds.
// Usage: tq-agent-ping [limit in ms, default 60000]; exit code 0 once answered, 1 when not.
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include "agent_pipe.hpp"

int main(int argc, char** argv) {
  const long limit = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 60'000;
  const auto start = std::chrono::steady_clock::now();
  const bool serving = tq_agent_windows::wait_until_serving(std::chrono::milliseconds(limit));
  const auto waited = std::chrono::duration_cast<std::chrono::milliseconds>(
      std::chrono::steady_clock::now() - start);
  std::printf("%s after %lld ms\n", serving ? "pong" : "no answer",
              static_cast<long long>(waited.count()));
  return serving ? 0 : 1;
}
