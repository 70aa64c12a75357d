// The sanitized build catches what it is there to catch, including a float-to-integer
// conversion that overflows, which GCC leaves out of -fsanitize=undefined.
#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(SanitizedBuild, FloatToIntegerOverflowStopsTheProgram) {
#ifndef __SANITIZE_ADDRESS__
  GTEST_SKIP() << "not the sanitized build";
#else
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_DEATH(
      {
        volatile double seconds = 1e8;
        volatile auto picos = static_cast<uint64_t>(seconds * 1e12);
        (void)picos;
      },
      "runtime error: .* is outside the range of representable values");
#endif
}

}  // namespace
