// The desktop's signed-in sessions, in memory only: the local session token's digest mapped to
// the account it stands for and the account service's cookies of that sign-in. One lock guards
// the map, held for one map operation at a time and never across a remote request or a database
// call. A record expires with the local session issued beside it and is dropped when it is used
// after that; at most kMaxDesktopSessions are kept, the one expiring first leaving first.
#pragma once

#include "service/web/http.hpp"

#include <cstddef>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

namespace torvik::service::accounts {

inline constexpr std::size_t kMaxDesktopSessions = 10000;

struct DesktopSession {
  std::string email;          // as the account service reported it (trimmed, lower-cased)
  std::string remote_cookie;  // the service's session cookie text; empty for an offline sign-in
  std::string remote_csrf;    // its tq_csrf value, or empty
  std::string csrf_hash;      // digest of the local CSRF token
  std::string expires_at;     // the local session's expiry, a time text
};

class DesktopSessions {
 public:
  explicit DesktopSessions(std::size_t max_records = kMaxDesktopSessions) : max_(max_records) {}

  void put(const std::string& key, DesktopSession record);
  // The record of `key` while `now` (a time text) is not past its expiry; an expired one is dropped.
  std::optional<DesktopSession> find(const std::string& key, const std::string& now);
  // Takes the record out (sign-out).
  std::optional<DesktopSession> take(const std::string& key);
  std::size_t size() const;

 private:
  std::size_t max_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, DesktopSession> records_;
};

// The desktop session token a request carries: its non-empty tq_session cookie (which wins), else
// the trimmed value of an "Authorization: Bearer <token>" header (scheme in any letter case).
std::optional<std::string> desktop_token(const web::Request& request);

}  // namespace torvik::service::accounts
