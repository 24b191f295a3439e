// WireGuard (X25519) keys: generation, parsing and the public key of a private key.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.h"

namespace tavrolin::wgkey {

using Key = std::array<uint8_t, 32>;

struct KeyPair {
  std::string PrivateKey;  // standard Base64, 44 characters
  std::string PublicKey;
};

// 32 random bytes clamped for Curve25519.
Result<Key> GeneratePrivateKey();
Result<KeyPair> GenerateKeyPair();
// The X25519 public key of a private key.
Result<Key> PublicKey(const Key& private_key);
Result<std::string> PublicKeyFromPrivate(std::string_view private_key_base64);

// Standard Base64 of exactly 32 bytes.
Result<Key> ParseKey(std::string_view base64);
std::string ToBase64(const Key& key);
bool IsValidKey(std::string_view base64);
// Lower-case hex (the userspace control protocol's form).
std::string ToHex(const Key& key);
Result<Key> ParseHex(std::string_view hex);
bool IsZeroKey(const Key& key);

}  // namespace tavrolin::wgkey
