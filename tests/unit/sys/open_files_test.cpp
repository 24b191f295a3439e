#include "sys/open_files.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

namespace tavrolin::sys {
namespace {

// Puts the process's limit back when the test ends.
class LimitRestorer {
 public:
  LimitRestorer() { ::getrlimit(RLIMIT_NOFILE, &saved_); }
  ~LimitRestorer() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  const rlimit& saved() const { return saved_; }

 private:
  rlimit saved_{};
};

size_t Soft() {
  rlimit lim{};
  ::getrlimit(RLIMIT_NOFILE, &lim);
  return static_cast<size_t>(lim.rlim_cur);
}

TEST(OpenFileLimit, RaisesUpToTheHardLimitAndNeverLowers) {
  LimitRestorer restore;
  const size_t hard = static_cast<size_t>(restore.saved().rlim_max);
  ASSERT_GT(hard, 600u);
  rlimit low = restore.saved();
  low.rlim_cur = 512;  // the soft limit a service may start with, lowered for the test
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  EXPECT_EQ(RaiseOpenFileLimit(600), 600u);
  EXPECT_EQ(Soft(), 600u);
  EXPECT_EQ(RaiseOpenFileLimit(100), 600u);  // a smaller wish leaves it
  EXPECT_EQ(Soft(), 600u);
  EXPECT_EQ(RaiseOpenFileLimit(hard + 1000), hard);  // capped by the hard limit, no error
  EXPECT_EQ(Soft(), hard);
}

}  // namespace
}  // namespace tavrolin::sys
