#include <cstdio>
#include <string>

#include "nq/nq.h"

int main() {
  const std::string line = nq::crypto_description();
  if (line.empty()) {
    std::fprintf(stderr, "quindrel: the crypto back end could not describe itself\n");
    return 1;
  }
  std::printf("%s\n", line.c_str());
  return 0;
}
