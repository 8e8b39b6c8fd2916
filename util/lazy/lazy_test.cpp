/*
 * Runs the lazy stubs against libavutil and calls the resolver directly for a library that cannot
 * be found. The first test needs a process in which libavutil is not loaded yet, so a call to it
 * from anywhere earlier would break the opening assertion.
 */
#include "util/lazy/lazy.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavutil/avstring.h>
#include <libavutil/rational.h>
}

namespace {

// The first calls come from several threads at once, with arguments in general, vector and
// vararg registers: each must reach the library with them intact.
TEST(Lazy, TheLibraryLoadsOnItsFirstCallWithTheArgumentsIntact) {
  // The probe opens with RTLD_NOLOAD, so asking does not itself load the library.
  ASSERT_FALSE(nq::lazy::loaded("libavutil.so.57")) << "loaded before any call";
  std::atomic<bool> go{false};
  // Sized before the threads start: each thread writes only its own element, so no lock is needed
  // and nothing reallocates.
  std::vector<std::string> texts(8);
  std::vector<AVRational> ratios(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < texts.size(); ++i)
    threads.emplace_back([&, i] {
      while (!go.load()) std::this_thread::yield();
      char buf[64] = "at ";
      av_strlcatf(buf, sizeof buf, "%d %.2f %s %g", static_cast<int>(i), 2.5, "x", 0.125 * i);
      texts[i] = buf;
      // 0.75 + i is (3 + 4i)/4, already in lowest terms: i = 2 gives 2.75, or 11/4.
      ratios[i] = av_d2q(0.75 + i, 1000);
    });
  // Releases the spinning threads together, so that their first calls can overlap in the resolver.
  go = true;
  for (auto& t : threads) t.join();
  for (size_t i = 0; i < texts.size(); ++i) {
    char want[64];
    std::snprintf(want, sizeof want, "at %d 2.50 x %g", static_cast<int>(i), 0.125 * i);
    EXPECT_EQ(texts[i], want);
    EXPECT_EQ(ratios[i].num, static_cast<int>(3 + 4 * i));
    EXPECT_EQ(ratios[i].den, 4);
  }
  EXPECT_TRUE(nq::lazy::loaded("libavutil.so.57"));
}

TEST(Lazy, AMissingLibraryEndsTheProgramWithItsName) {
  const char* names[] = {"nothing"};
  void* table[] = {nullptr};
  nq::lazy::Library absent{"libnq-absent.so.0", names, table, 1, nullptr};
  // The resolver aborts, so the call runs in a death test's child process and its stderr is
  // matched there.
  EXPECT_DEATH(nq_lazy_resolve(&absent, 0), "cannot load libnq-absent.so.0");
}

}  // namespace
