#include "web/session.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "core/fileutil.h"

namespace tavrolin::web {
namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kMaxCookie = 4096;
constexpr int64_t kFutureSkew = 60;  // clocks of one machine; a little slack for a step

std::string Hex(const unsigned char* p, size_t n) {
  static const char* digits = "0123456789abcdef";
  std::string out(n * 2, '0');
  for (size_t i = 0; i < n; ++i) {
    out[2 * i] = digits[p[i] >> 4];
    out[2 * i + 1] = digits[p[i] & 15];
  }
  return out;
}

bool Unhex(const std::string& in, std::string& out) {
  if (in.size() % 2 != 0) return false;
  auto val = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
  };
  out.clear();
  out.reserve(in.size() / 2);
  for (size_t i = 0; i < in.size(); i += 2) {
    int hi = val(in[i]), lo = val(in[i + 1]);
    if (hi < 0 || lo < 0) return false;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return true;
}

}  // namespace

SessionCodec::SessionCodec(std::string key, int life_seconds, bool secure)
    : key_(std::move(key)), life_(life_seconds), secure_(secure) {}

std::string SessionCodec::Sign(const std::string& payload) const {
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  HMAC(EVP_sha256(), key_.data(), static_cast<int>(key_.size()),
       reinterpret_cast<const unsigned char*>(payload.data()), payload.size(), mac, &len);
  return Hex(mac, len);
}

std::string SessionCodec::Encode(const Session& s, int64_t now) const {
  nlohmann::json j = {{"u", s.auth.Username},
                      {"a", s.auth.IsAuth},
                      {"m", s.auth.IsAdmin},
                      {"r", s.ReturnURI},
                      {"i", s.ID},
                      {"g", s.Generation},
                      {"t", now}};
  std::string text = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::string payload = Hex(reinterpret_cast<const unsigned char*>(text.data()), text.size());
  return payload + "." + Sign(payload);
}

Result<Session> SessionCodec::Decode(const std::string& value, int64_t now) const {
  if (value.empty()) return Error("no session cookie");
  if (value.size() > kMaxCookie) return Error("session cookie too long");
  size_t dot = value.find('.');
  if (dot == std::string::npos) return Error("session cookie has no signature");
  std::string payload = value.substr(0, dot);
  std::string mac = value.substr(dot + 1);
  std::string want = Sign(payload);
  if (mac.size() != want.size() || CRYPTO_memcmp(mac.data(), want.data(), want.size()) != 0) {
    return Error("session cookie signature does not verify");
  }
  std::string text;
  if (!Unhex(payload, text)) return Error("session cookie is not well formed");
  auto j = nlohmann::json::parse(text, nullptr, false);
  if (!j.is_object() || !j.value("t", nlohmann::json()).is_number_integer()) {
    return Error("session cookie is not well formed");
  }
  int64_t stamp = j["t"].get<int64_t>();
  if (now - stamp > life_) return Error("session cookie has expired");
  if (stamp - now > kFutureSkew) return Error("session cookie is stamped in the future");
  Session s;
  try {
    s.auth.Username = j.value("u", "");
    s.auth.IsAuth = j.value("a", false);
    s.auth.IsAdmin = j.value("m", false);
    s.ReturnURI = j.value("r", "");
    s.ID = j.value("i", "");
    s.Generation = j.value("g", "");
  } catch (const nlohmann::json::exception&) {
    return Error("session cookie is not well formed");
  }
  return s;
}

std::string SessionCodec::SetCookie(const Session& s, int64_t now) const {
  return std::string(kSessionCookie) + "=" + Encode(s, now) + "; Path=/; Max-Age=" + std::to_string(life_) +
         "; HttpOnly; SameSite=Strict" + (secure_ ? "; Secure" : "");
}

std::string SessionCodec::RemoveCookie() const {
  return std::string(kSessionCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict" +
         (secure_ ? "; Secure" : "");
}

std::string SessionCodec::Tag(const std::string& text) const {
  return Sign("tag\n" + text).substr(0, 16);
}

Result<std::string> LoadOrCreateKey(const std::string& path) {
  int err = 0;
  auto existing = fileutil::ReadFile(path, &err);
  if (existing.ok()) {
    if (existing->size() < kKeyBytes) return Errorf("session key %s is too short", path);
    return *existing;
  }
  if (err != ENOENT) return existing.error();
  unsigned char key[kKeyBytes];
  if (RAND_bytes(key, sizeof key) != 1) return Error("cannot generate a session key");
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) {
    // Another start created it meanwhile: use that one.
    if (errno == EEXIST) return LoadOrCreateKey(path);
    return fileutil::OsError("open", path, errno);
  }
  ssize_t n = ::write(fd, key, sizeof key);
  int werr = errno;
  ::fchmod(fd, 0600);
  bool synced = ::fsync(fd) == 0;
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof key) || !synced) {
    ::unlink(path.c_str());
    return fileutil::OsError("write", path, n < 0 ? werr : EIO);
  }
  return std::string(reinterpret_cast<const char*>(key), sizeof key);
}

std::string CookieValue(const std::string& header, const std::string& name) {
  size_t pos = 0;
  while (pos < header.size()) {
    size_t end = header.find(';', pos);
    if (end == std::string::npos) end = header.size();
    std::string part = header.substr(pos, end - pos);
    size_t b = part.find_first_not_of(' ');
    if (b != std::string::npos) {
      part = part.substr(b);
      size_t eq = part.find('=');
      if (eq != std::string::npos && part.substr(0, eq) == name) return part.substr(eq + 1);
    }
    pos = end + 1;
  }
  return "";
}

}  // namespace tavrolin::web
