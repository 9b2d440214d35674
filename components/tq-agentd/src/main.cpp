#include "tq_agentd/lifecycle.hpp"

int main() {
  return tq_agentd::agentd::main();
}
