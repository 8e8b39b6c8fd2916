#include <cstdio>
#include <cstring>
#include <exception>
#include <string>

#include "app/desktop/run.h"
#include "nq/nq.h"

int main(int argc, char** argv) {
  const std::string line = nq::crypto_description();
  if (line.empty()) {
    std::fprintf(stderr, "quindrel: the crypto back end could not describe itself\n");
    return 1;
  }
  // A quick look at the build without a desktop.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s %s\n%s\n", quindrel_desktop::config::kProductName.data(),
                quindrel_desktop::config::kVersion.data(), line.c_str());
    return 0;
  }
  std::printf("%s\n", line.c_str());
  try {
    return quindrel_desktop::run::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quindrel: %s\n", e.what());
    return 1;
  }
}
