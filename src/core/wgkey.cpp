#include "core/wgkey.h"

#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>

namespace tavrolin::wgkey {

Result<Key> GeneratePrivateKey() {
  Key k{};
  if (RAND_bytes(k.data(), static_cast<int>(k.size())) != 1) {
    return Error("failed to generate private key: no random bytes");
  }
  k[0] &= 248;
  k[31] &= 127;
  k[31] |= 64;
  return k;
}

Result<Key> PublicKey(const Key& private_key) {
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_X25519, nullptr, private_key.data(), private_key.size()),
      &EVP_PKEY_free);
  if (!pkey) return Error("invalid private key");
  Key pub{};
  size_t len = pub.size();
  if (EVP_PKEY_get_raw_public_key(pkey.get(), pub.data(), &len) != 1 || len != pub.size()) {
    return Error("failed to derive public key");
  }
  return pub;
}

Result<KeyPair> GenerateKeyPair() {
  Result<Key> priv = GeneratePrivateKey();
  if (!priv.ok()) return priv.error();
  Result<Key> pub = PublicKey(*priv);
  if (!pub.ok()) return pub.error();
  return KeyPair{ToBase64(*priv), ToBase64(*pub)};
}

Result<std::string> PublicKeyFromPrivate(std::string_view private_key_base64) {
  Result<Key> priv = ParseKey(private_key_base64);
  if (!priv.ok()) return priv.error();
  Result<Key> pub = PublicKey(*priv);
  if (!pub.ok()) return pub.error();
  return ToBase64(*pub);
}

std::string ToBase64(const Key& key) {
  unsigned char out[45];
  EVP_EncodeBlock(out, key.data(), static_cast<int>(key.size()));
  return std::string(reinterpret_cast<char*>(out), 44);
}

Result<Key> ParseKey(std::string_view base64) {
  const Error bad("key must be 32 bytes of standard Base64 (44 characters)");
  if (base64.size() != 44 || base64[43] != '=' || base64[42] == '=') return bad;
  unsigned char out[33];
  // EVP_DecodeBlock ignores nothing but surrounding blanks; reject characters outside the alphabet.
  for (size_t i = 0; i < 43; ++i) {
    const char c = base64[i];
    const bool ok =
        (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/';
    if (!ok) return bad;
  }
  if (EVP_DecodeBlock(out, reinterpret_cast<const unsigned char*>(base64.data()), 44) != 33) return bad;
  Key k{};
  std::copy(out, out + 32, k.begin());
  // The last character carries two bits that must be zero in a canonical encoding.
  if (ToBase64(k) != base64) return bad;
  return k;
}

bool IsValidKey(std::string_view base64) {
  return ParseKey(base64).ok();
}

std::string ToHex(const Key& key) {
  static constexpr char hex[] = "0123456789abcdef";
  std::string out;
  out.reserve(64);
  for (uint8_t b : key) {
    out += hex[b >> 4];
    out += hex[b & 0x0f];
  }
  return out;
}

Result<Key> ParseHex(std::string_view text) {
  if (text.size() != 64) return Error("key must be 64 hex digits");
  auto val = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  Key k{};
  for (size_t i = 0; i < 32; ++i) {
    const int hi = val(text[2 * i]);
    const int lo = val(text[2 * i + 1]);
    if (hi < 0 || lo < 0) return Error("key must be 64 hex digits");
    k[i] = static_cast<uint8_t>(hi << 4 | lo);
  }
  return k;
}

bool IsZeroKey(const Key& key) {
  uint8_t acc = 0;
  for (uint8_t b : key) acc |= b;
  return acc == 0;
}

}  // namespace tavrolin::wgkey
