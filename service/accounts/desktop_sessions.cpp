/*
 * Keeps desktop sign-in records in a bounded map under one lock, and reads the token that leads to
 * them from a request. Expired records go when find meets them or when put needs room; no timer
 * sweeps them.
 */
#include "service/accounts/desktop_sessions.hpp"

#include "service/accounts/accounts.hpp"
#include "service/core/text.hpp"

#include <algorithm>

namespace torvik::service::accounts {

void DesktopSessions::put(const std::string& key, DesktopSession record) {
  std::lock_guard lock(mutex_);
  // Replacing an existing key needs no room, so it evicts nothing. The end() check below covers a
  // maximum of 0, where the map may be empty.
  if (records_.size() >= max_ && !records_.count(key)) {
    const auto first = std::min_element(records_.begin(), records_.end(), [](const auto& a, const auto& b) {
      return a.second.expires_at < b.second.expires_at;
    });
    if (first != records_.end()) records_.erase(first);
  }
  records_[key] = std::move(record);
}

std::optional<DesktopSession> DesktopSessions::find(const std::string& key, const std::string& now) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  // Time texts have fixed width with the largest unit first, so comparing them as text orders them
  // by time. A record expiring exactly now is still valid.
  if (it->second.expires_at < now) {
    records_.erase(it);
    return std::nullopt;
  }
  return it->second;
}

std::optional<DesktopSession> DesktopSessions::take(const std::string& key) {
  std::lock_guard lock(mutex_);
  const auto it = records_.find(key);
  if (it == records_.end()) return std::nullopt;
  DesktopSession out = std::move(it->second);
  records_.erase(it);
  return out;
}

std::size_t DesktopSessions::size() const {
  std::lock_guard lock(mutex_);
  return records_.size();
}

std::optional<std::string> desktop_token(const web::Request& request) {
  if (const auto cookie = request.cookie(kSessionCookie); cookie && !cookie->empty()) return cookie;
  const std::string header = request.headers.get("Authorization").value_or("");
  const auto space = header.find(' ');
  if (space == std::string::npos || casefold(header.substr(0, space)) != "bearer") return std::nullopt;
  const std::string_view token = trim(std::string_view(header).substr(space + 1));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

}  // namespace torvik::service::accounts
