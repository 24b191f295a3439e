// Secrets of the server: password hashes, login tokens and WireGuard keys.
#pragma once

#include <string>

#include "core/result.h"

namespace tavrolin::server {

// Argon2id hash in libsodium's self-describing text form; the clear password is never kept.
Result<std::string> HashPassword(const std::string& password);
bool VerifyPassword(const std::string& hash, const std::string& password);

// A fresh login token (32 random bytes, URL-safe Base64) and the form it is stored in.
std::string NewToken();
std::string TokenDigest(const std::string& token);  // hex SHA-256
// Random identifier: n random bytes as lower-case hex.
std::string RandomHex(size_t bytes);

// WireGuard keys as standard Base64 of 32 bytes.
std::string NewPrivateKey();
Result<std::string> PublicKeyOf(const std::string& private_key);
bool IsWireGuardKey(const std::string& text);

}  // namespace tavrolin::server
