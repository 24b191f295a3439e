#include <gtest/gtest.h>

#include <string>

#include "core/wgkey.h"
#include "sys/process_runner.h"

namespace tavrolin::wgkey {
namespace {

TEST(WgKey, PublicKeyOfKnownPrivateKey) {
  // RFC 7748 section 6.1, Alice's key pair.
  const Key priv = ParseHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a").value();
  EXPECT_EQ(ToHex(PublicKey(priv).value()),
            "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
  EXPECT_EQ(PublicKeyFromPrivate(ToBase64(priv)).value(), ToBase64(PublicKey(priv).value()));
}

TEST(WgKey, MatchesWgPubkey) {
  if (sys::LookPath("wg").empty()) GTEST_SKIP() << "wg is not installed";
  sys::RealProcessRunner runner;
  for (int i = 0; i < 3; ++i) {
    const KeyPair pair = GenerateKeyPair().value();
    sys::Command cmd{{"wg", "pubkey"}};
    cmd.input = pair.PrivateKey + "\n";
    const sys::ProcessResult r = runner.Run(cmd);
    ASSERT_TRUE(r.ok()) << r.combined;
    EXPECT_EQ(r.out, pair.PublicKey + "\n");
  }
}

TEST(WgKey, GeneratedPrivateKeysAreClampedAndDistinct) {
  const Key a = GeneratePrivateKey().value();
  const Key b = GeneratePrivateKey().value();
  EXPECT_NE(a, b);
  for (const Key& k : {a, b}) {
    EXPECT_EQ(k[0] & 7, 0);
    EXPECT_EQ(k[31] & 0x80, 0);
    EXPECT_EQ(k[31] & 0x40, 0x40);
  }
  const KeyPair pair = GenerateKeyPair().value();
  EXPECT_EQ(pair.PrivateKey.size(), 44u);
  EXPECT_EQ(pair.PublicKey.size(), 44u);
  EXPECT_TRUE(IsValidKey(pair.PrivateKey));
}

TEST(WgKey, ParseKeyRejectsMalformedText) {
  const std::string good = ToBase64(GeneratePrivateKey().value());
  EXPECT_TRUE(ParseKey(good).ok());
  const std::string bad[] = {
      "",
      good.substr(0, 43),           // too short
      good + "=",                   // too long
      "!" + good.substr(1),         // outside the alphabet
      good.substr(0, 42) + "==",    // 31 bytes
      std::string(42, 'A') + "B=",  // non-zero padding bits
      " " + good.substr(1),
  };
  for (const std::string& text : bad) EXPECT_FALSE(ParseKey(text).ok()) << text;
  EXPECT_FALSE(PublicKeyFromPrivate("not a key").ok());
}

TEST(WgKey, HexRoundTrip) {
  const Key k = GeneratePrivateKey().value();
  EXPECT_EQ(ParseHex(ToHex(k)).value(), k);
  EXPECT_EQ(ParseHex(std::string(64, 'A')).value()[0], 0xaa);
  EXPECT_FALSE(ParseHex(std::string(63, 'a')).ok());
  EXPECT_FALSE(ParseHex(std::string(64, 'g')).ok());
  EXPECT_TRUE(IsZeroKey(Key{}));
  EXPECT_FALSE(IsZeroKey(k));
}

}  // namespace
}  // namespace tavrolin::wgkey
