/*
 * Runs the program and turns an escaping std::exception into a stderr line and exit status 1.
 */
#include <cstdio>
#include <exception>

#include "app/desktop/run.h"

// The program is its run.
int main(int argc, char** argv) {
  try {
    return quindrel_desktop::run::run(argc, argv);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "quindrel: %s\n", e.what());
    return 1;
  }
}
