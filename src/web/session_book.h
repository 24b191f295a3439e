// The site's own record of sessions: a cookie alone cannot be taken back, so a signed-in cookie
// also names a session id and a generation, and a session is live only while its generation is
// the current one and its id has not been ended. Ended ids are kept until every copy of their
// cookie has expired anyway (the cookie's life after its last renewal), and the record is kept in
// a file so that a restart does not bring ended sessions back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>

namespace tavrolin::web {

// Ended sessions remembered at once; past it every session is ended instead (a new generation),
// which forgets nothing that matters.
inline constexpr size_t kMaxEndedSessions = 4096;
inline constexpr char kSessionBookFile[] = "/etc/tavrolin/web-sessions.json";

class SessionBook {
 public:
  // path: the record's file ("" : memory only); keep_seconds: how long an ended id must be
  // remembered. A missing or unreadable record starts a fresh generation, so that no cookie made
  // before it is live.
  SessionBook(std::string path, int64_t keep_seconds, size_t max_ended = kMaxEndedSessions);

  // A new random session id.
  static std::string NewID();

  std::string Generation() const;
  bool Live(const std::string& id) const;
  // Ends one session at now (seconds since the epoch).
  void End(const std::string& id, int64_t now);
  // Ends every session.
  void EndAll();

  size_t ended() const;

 private:
  void Load();
  void Save();

  const std::string path_;
  const int64_t keep_;
  const size_t max_ended_;
  mutable std::mutex mu_;  // guards generation_, ended_ and version_
  std::string generation_;
  std::map<std::string, int64_t> ended_;  // id → when it may be forgotten
  uint64_t version_ = 0;
  std::mutex file_mu_;  // orders the writes; guards written_
  uint64_t written_ = 0;
};

}  // namespace tavrolin::web
