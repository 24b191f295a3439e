#include "core/settings.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/build_settings.h"

namespace tavrolin::settings {
namespace {

// Test overrides exist only in builds made for tests; every other build keeps its compiled-in
// values whatever the environment says. The ctest run of each preset checks its own build.
TEST(TestOverride, HonouredOnlyInTestBuilds) {
  EXPECT_EQ(TestOverridesCompiledIn(), build::kTestOverrides);
  ::setenv("TAVROLIN_ONLINE_WINDOW", "7s", 1);
  EXPECT_EQ(TestOverride("TAVROLIN_ONLINE_WINDOW", "fallback"),
            TestOverridesCompiledIn() ? "7s" : "fallback");
  ::setenv("TAVROLIN_ONLINE_WINDOW", "", 1);
  EXPECT_EQ(TestOverride("TAVROLIN_ONLINE_WINDOW", "fallback"), "fallback");
  ::unsetenv("TAVROLIN_ONLINE_WINDOW");
  EXPECT_EQ(TestOverride("TAVROLIN_ONLINE_WINDOW"), "");
}

// The expectation comes from the option the build was configured with, not from the flag the
// code reads, so a code path that ignores that flag fails here. The release program's side is the
// ctest release_ignores_test_overrides, run on the release build itself.
TEST(TestOverride, BuildSettingsFollowTheEnvironmentOnlyInTestBuilds) {
  // A fresh process: Get() reads the environment once, and an earlier test may have called it.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string want = TAV_CONFIGURED_TEST_OVERRIDES ? "/tmp/not-the-real-one" : build::kWireguardProgram;
  EXPECT_EXIT(
      {
        ::setenv("TAVROLIN_WIREGUARD_PROGRAM", "/tmp/not-the-real-one", 1);
        const std::string got = Get().wireguard_program;
        std::fprintf(stderr, "wireguard_program=%s\n", got.c_str());
        std::exit(got == want ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "wireguard_program=");
}

}  // namespace
}  // namespace tavrolin::settings
