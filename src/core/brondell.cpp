#include <cstdio>

// Placeholder until start-up lands.
int brondell_start(int, char **) {
  std::puts("brondell: the proxy is not built yet");
  return 1;
}
