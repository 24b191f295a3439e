#include "core/error.h"

#include <gtest/gtest.h>

#include "core/result.h"

namespace tavrolin {
namespace {

TEST(Errorf, WrapsCauseAndPrintsItsText) {
  Error inner("connection refused");
  Error e = Errorf("failed to contact server %s: %w", "https://x", inner);
  EXPECT_EQ(e.message(), "failed to contact server https://x: connection refused");
  ASSERT_NE(e.cause(), nullptr);
  EXPECT_EQ(e.cause()->message(), "connection refused");
  EXPECT_TRUE(e.Is("connection refused"));
}

TEST(Errorf, VerbTable) {
  struct Case {
    std::string got, want;
  };
  const Case cases[] = {
      {Sprintf("%v", 42), "42"},
      {Sprintf("%v", true), "true"},
      {Sprintf("%s|%d|%v", 42, 7u, 2.5), "42|7|2.5"},
      {Sprintf("%c%q", 65, "hi"), "A\"hi\""},
      {Sprintf("%d %s", 1), "1 %!s(MISSING)"},
      {Sprintf("%v", std::string("x")), "x"},
      {Sprintf("%5s|%-5s|", "a", "b"), "    a|b    |"},
      {Sprintf("%02d:%.1f%%", 7, 2.26), "07:2.3%"},
      {Sprintf("%15v:", "Username"), "       Username:"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Result, HoldsValueOrError) {
  Result<int> good = 5;
  Result<int> bad = Error("nope");
  EXPECT_TRUE(good.ok());
  EXPECT_EQ(*good, 5);
  EXPECT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().message(), "nope");
  EXPECT_EQ(bad.value_or(9), 9);
  Status s = Ok();
  EXPECT_TRUE(s.ok());
  Status f = Error("x");
  EXPECT_FALSE(f.ok());
}

}  // namespace
}  // namespace tavrolin
