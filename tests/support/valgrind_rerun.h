// Constant-time tests run their own test program again under valgrind with the secrets
// marked undefined: memcheck then reports any branch or address that depends on them.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

namespace nq::testing {

// From outside valgrind: reruns the tests matching `filter` under it and expects no error.
// Call it after the RUNNING_ON_VALGRIND branch of the test.
inline void rerun_under_valgrind(const std::string& filter, const char* failure) {
#ifdef NQ_SANITIZE
  GTEST_SKIP() << "valgrind cannot run a sanitizer build";
#endif
  ASSERT_EQ(std::system("command -v valgrind >/dev/null"), 0)
      << "valgrind is not installed: run scripts/setup";
  char self[4096];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  ASSERT_GT(n, 0);
  self[n] = 0;
  const std::string cmd = std::string("valgrind -q --error-exitcode=3 '") + self +
                          "' --gtest_filter=" + filter + " --gtest_brief=1 >/dev/null";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << failure << "; rerun: " << cmd;
}

}  // namespace nq::testing
