#include "server/crypto.h"

#include <sodium.h>

#include <cstring>
#include <mutex>
#include <semaphore>
#include <vector>

#include "core/settings.h"

namespace tavrolin::server {
namespace {

void InitSodium() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (sodium_init() < 0) std::abort();
  });
}

// Each Argon2id run takes tens of MiB; bound how many run at once so a burst of logins cannot
// exhaust memory.
std::counting_semaphore<4>& HashSlots() {
  static std::counting_semaphore<4> slots(4);
  return slots;
}

std::string Base64(const unsigned char* data, size_t len, int variant) {
  std::string out(sodium_base64_encoded_len(len, variant), '\0');
  sodium_bin2base64(out.data(), out.size(), data, len, variant);
  out.resize(std::strlen(out.c_str()));
  return out;
}

bool DecodeKey(const std::string& text, unsigned char out[32]) {
  if (text.size() != 44) return false;
  size_t len = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out, 32, text.data(), text.size(), nullptr, &len, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0) {
    return false;
  }
  return len == 32 && end == text.data() + text.size();
}

}  // namespace

Result<std::string> HashPassword(const std::string& password) {
  InitSodium();
  char out[crypto_pwhash_STRBYTES];
  // Tests may ask for the cheapest parameters (TAVROLIN_SERVER_FAST_HASH=1); the hash text
  // records them, so verifying needs no setting.
  static const bool fast = settings::TestOverride("TAVROLIN_SERVER_FAST_HASH") == "1";
  unsigned long long ops = fast ? crypto_pwhash_OPSLIMIT_MIN : crypto_pwhash_OPSLIMIT_INTERACTIVE;
  size_t mem = fast ? crypto_pwhash_MEMLIMIT_MIN : crypto_pwhash_MEMLIMIT_INTERACTIVE;
  HashSlots().acquire();
  int rc =
      crypto_pwhash_str_alg(out, password.data(), password.size(), ops, mem, crypto_pwhash_ALG_ARGON2ID13);
  HashSlots().release();
  if (rc != 0) return Error("password hashing failed (out of memory)");
  return std::string(out);
}

bool VerifyPassword(const std::string& hash, const std::string& password) {
  InitSodium();
  if (hash.empty() || hash.size() >= crypto_pwhash_STRBYTES) return false;
  HashSlots().acquire();
  int rc = crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size());
  HashSlots().release();
  return rc == 0;
}

std::string NewToken() {
  InitSodium();
  unsigned char buf[32];
  randombytes_buf(buf, sizeof buf);
  return Base64(buf, sizeof buf, sodium_base64_VARIANT_URLSAFE_NO_PADDING);
}

std::string TokenDigest(const std::string& token) {
  InitSodium();
  unsigned char h[crypto_hash_sha256_BYTES];
  crypto_hash_sha256(h, reinterpret_cast<const unsigned char*>(token.data()), token.size());
  char hex[sizeof h * 2 + 1];
  sodium_bin2hex(hex, sizeof hex, h, sizeof h);
  return hex;
}

std::string RandomHex(size_t bytes) {
  InitSodium();
  std::vector<unsigned char> buf(bytes);
  randombytes_buf(buf.data(), buf.size());
  std::string hex(bytes * 2 + 1, '\0');
  sodium_bin2hex(hex.data(), hex.size(), buf.data(), buf.size());
  hex.pop_back();
  return hex;
}

std::string NewPrivateKey() {
  InitSodium();
  unsigned char k[32];
  randombytes_buf(k, sizeof k);
  k[0] &= 248;
  k[31] = (k[31] & 127) | 64;
  std::string out = Base64(k, sizeof k, sodium_base64_VARIANT_ORIGINAL);
  sodium_memzero(k, sizeof k);
  return out;
}

Result<std::string> PublicKeyOf(const std::string& private_key) {
  InitSodium();
  unsigned char k[32], pub[32];
  if (!DecodeKey(private_key, k)) return Error("private key is not 32 bytes of Base64");
  int rc = crypto_scalarmult_curve25519_base(pub, k);
  sodium_memzero(k, sizeof k);
  if (rc != 0) return Error("private key is not usable");
  return Base64(pub, sizeof pub, sodium_base64_VARIANT_ORIGINAL);
}

bool IsWireGuardKey(const std::string& text) {
  InitSodium();
  unsigned char k[32];
  return DecodeKey(text, k);
}

}  // namespace tavrolin::server
