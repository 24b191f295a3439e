// The visitor's session, kept in a signed cookie: the sign-in state and the page the visitor
// asked for before signing in. Signed with HMAC-SHA256, not encrypted. A signed-in session also
// names its id and the generation it was made in, which the site checks against its own record
// (web/session_book.h), so that a sign-out ends the session and not only the browser's copy.
#pragma once

#include <cstdint>
#include <string>

#include "core/result.h"

namespace tavrolin::web {

inline constexpr char kSessionCookie[] = "user-session";
inline constexpr int kSessionLifeSeconds = 600;

struct Auth {
  std::string Username;  // lower case
  bool IsAuth = false;
  bool IsAdmin = false;
  bool operator==(const Auth&) const = default;
};

struct Session {
  Auth auth;
  std::string ReturnURI;
  std::string ID;          // random, given at sign-in; empty before
  std::string Generation;  // the site's generation at sign-in
  bool operator==(const Session&) const = default;
};

class SessionCodec {
 public:
  // key: the signing key (any non-empty bytes); life: seconds a cookie stays valid; secure: the
  // cookie is only sent over HTTPS.
  SessionCodec(std::string key, int life_seconds = kSessionLifeSeconds, bool secure = false);

  // The cookie value for the session, stamped with now (seconds since the epoch).
  std::string Encode(const Session& s, int64_t now) const;
  // The session of a cookie value; an error for a bad signature, a bad form or an old stamp.
  Result<Session> Decode(const std::string& value, int64_t now) const;

  // The Set-Cookie header value that stores (or, with remove, deletes) the session.
  std::string SetCookie(const Session& s, int64_t now) const;
  std::string RemoveCookie() const;
  // A short keyed digest of text (hex), for values a cookie may name but must not reveal.
  std::string Tag(const std::string& text) const;

  int life() const { return life_; }

 private:
  std::string Sign(const std::string& payload) const;

  std::string key_;
  int life_;
  bool secure_;
};

// Reads the signing key from path, or creates it (32 random bytes, mode 0600) when missing.
// A file that exists but is not a usable key is an error: it is never overwritten.
Result<std::string> LoadOrCreateKey(const std::string& path);

// The key file beside the edge settings.
inline constexpr char kSessionKeyFile[] = "/etc/tavrolin/web-session.key";

// The value of the named cookie in a Cookie header ("" when absent).
std::string CookieValue(const std::string& header, const std::string& name);

}  // namespace tavrolin::web
