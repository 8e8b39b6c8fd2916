#include <cstdio>

#include "native/api/nq.h"

int main() {
  char line[512];
  int n = nq_crypto_describe(line, sizeof line);
  if (n < 0) {
    std::fprintf(stderr, "quindrel: the crypto back end could not describe itself\n");
    return 1;
  }
  std::printf("%s\n", line);
  return 0;
}
