/*
 * Pairs terminals with users and keeps the state of their links in two tables, mt5_pairings and
 * mt5_links. new_pairing stores the hash of a fresh code for its owner; pair_terminal trades that
 * code for a link token and copies the owner from the pairing row, so the terminal does not name
 * its owner itself. Later requests resolve the token through link_from_request, whose LinkCaller
 * heartbeat takes. Setting revoked_at ends a link, since the token lookup and the heartbeat update
 * both demand that it is null.
 */
#include "service/datasets/terminal_link.hpp"

#include "service/core/crypto.hpp"
#include "service/core/database.hpp"
#include "service/core/text.hpp"
#include "service/web/http_error.hpp"

#include <cctype>

namespace torvik::service::datasets {

namespace {

using json::Json;

constexpr const char* kPrivacy =
    "Only a hash of the account login is retained. No password, balance, equity, positions, orders or trade history is "
    "read.";

std::string instructions(const Config& config, const LinkState& state, const std::string& own_address) {
  const std::string listener = state.link_address();
  const std::string address = listener.empty() ? own_address : listener;
  // The || binds tighter than the conditional, so production gets the generic wording even when an
  // address is known.
  const std::string origin = config.PRODUCTION || address.empty() ? "the HTTPS site origin" : address;
  return "Enter this one-time code in TORVIK MT5 Link EA. Add " + origin + " to MT5 WebRequest allow-list.";
}

// The account members a pair call and a heartbeat share, in the order of their columns.
struct Terminal {
  std::string account_hash, broker, server_name, terminal_version;
  std::int64_t is_demo = 0;
};

// The braces fill Terminal by position, so the order must follow its fields: two swapped strings
// would still compile and land in the wrong columns.
Terminal terminal_of(const Config& config, const Json& body) {
  return {account_id_hash(config.ACCOUNT_HASH_SECRET, body.at("account_login").get<std::string>()),
          body.at("broker").get<std::string>(), body.at("server_name").get<std::string>(),
          body.at("terminal_version").get<std::string>(), body.at("is_demo").get<bool>() ? 1 : 0};
}

// Integers stay numbers, so is_demo reaches the reply as 0 or 1, not as a boolean. A value that is
// not null, an integer or a double must be text, or std::get throws.
Json json_of(const SqlValue& v) {
  if (std::holds_alternative<std::nullptr_t>(v)) return nullptr;
  if (const auto* i = std::get_if<std::int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  return std::get<std::string>(v);
}

}  // namespace

std::optional<std::string> bearer_token(const web::Request& request) {
  const std::string value = request.headers.get("Authorization").value_or("");
  // Seven is the length of "bearer ", space included, so a bare "Bearer" stops here. "BEARER abc"
  // passes the lowered comparison and yields "abc" with its own case kept.
  if (value.size() < 7) return std::nullopt;
  std::string scheme = value.substr(0, 7);
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 127 can be where char is signed.
  for (char& c : scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (scheme != "bearer ") return std::nullopt;
  const std::string_view token = trim(std::string_view(value).substr(7));
  if (token.empty()) return std::nullopt;
  return std::string(token);
}

LinkCaller link_from_request(const Config& config, const web::Request& request, const char* no_token,
                             const char* unknown) {
  const auto token = bearer_token(request);
  if (!token) throw web::HttpError(401, no_token);
  const std::string hash = token_hash(*token);
  auto rows = db(config.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute("SELECT token_hash, owner_email FROM mt5_links WHERE token_hash=? AND revoked_at IS NULL", {hash});
  });
  // An unknown hash and a revoked link both give no row, so the caller gets the same refusal for
  // either.
  if (rows.empty()) throw web::HttpError(401, unknown);
  return {rows[0].text("token_hash"), rows[0].text("owner_email")};
}

Json new_pairing(const Config& config, const LinkState& state, const std::string& user, const std::string& own_address) {
  const std::string code = random_token(kPairCodeBytes);
  const std::string expires = iso_time(state.now_seconds() + kPairingSeconds);
  db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("INSERT INTO mt5_pairings (pair_hash, owner_email, expires_at, consumed_at) VALUES (?,?,?,NULL)",
              {token_hash(code), user, expires});
  });
  Json out = Json::object();
  // The plain code leaves in this reply alone; the row holds its hash, so a lost code cannot be
  // read back and a new pairing is needed.
  out["pair_code"] = code;
  out["expires_at_utc"] = expires;
  out["instructions"] = instructions(config, state, own_address);
  return out;
}

Json pair_terminal(const Config& config, const LinkState& state, const Json& body) {
  const std::string pair_hash = token_hash(trim(body.at("pair_code").get<std::string>()));
  const std::string token = random_token(kLinkTokenBytes);
  // The body's values are read before the database is touched, so a failure in them leaves the
  // code unused.
  const Terminal t = terminal_of(config, body);
  db_immediate(config.DB_PATH, [&](DatabaseConnection& c) {
    const std::string now = state.now_text();
    auto rows = c.execute("SELECT owner_email, expires_at, consumed_at FROM mt5_pairings WHERE pair_hash=?", {pair_hash});
    // Times are compared as text, which works only while iso_time and now_text write the same
    // fixed-width format. A code is still accepted when its expiry equals now.
    if (rows.empty() || !rows[0].is_null("consumed_at") || rows[0].text("expires_at") < now) {
      throw web::HttpError(400, kPairInvalid);
    }
    // Using up the code and adding the link share one callback with the check above; splitting
    // them would let two calls pass the check with the same code.
    c.execute("UPDATE mt5_pairings SET consumed_at=? WHERE pair_hash=? AND consumed_at IS NULL", {now, pair_hash});
    c.execute(
        "INSERT INTO mt5_links (token_hash, owner_email, account_hash, broker, server_name, is_demo, terminal_version, "
        "created_at, last_seen, revoked_at) VALUES (?,?,?,?,?,?,?,?,?,NULL)",
        {token_hash(token), rows[0].text("owner_email"), t.account_hash, t.broker, t.server_name, t.is_demo,
         t.terminal_version, now, now});
  });
  Json out = Json::object();
  out["linked"] = true;
  out["link_token"] = token;
  out["account_id_hash"] = t.account_hash;
  out["privacy"] = kPrivacy;
  return out;
}

Json heartbeat(const Config& config, const LinkState& state, const LinkCaller& link, const Json& body) {
  const Terminal t = terminal_of(config, body);
  const std::string now = state.now_text();
  // The link may have been revoked since link_from_request resolved it, so the update tests
  // revoked_at again and a count of zero becomes a 401. The count is read inside the callback
  // because it belongs to this connection's last statement.
  const auto changed = db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute(
        "UPDATE mt5_links SET account_hash=?, broker=?, server_name=?, is_demo=?, terminal_version=?, last_seen=? "
        "WHERE token_hash=? AND revoked_at IS NULL",
        {t.account_hash, t.broker, t.server_name, t.is_demo, t.terminal_version, now, link.token_hash});
    return c.changes();
  });
  if (changed == 0) throw web::HttpError(401, kHeartbeatUnknown);
  Json out = Json::object();
  out["accepted"] = true;
  out["account_id_hash"] = t.account_hash;
  out["received_at_utc"] = now;
  return out;
}

Json link_status(const Config& config, const std::string& user) {
  auto rows = db(config.DB_PATH, [&](DatabaseConnection& c) {
    return c.execute(
        "SELECT account_hash, broker, server_name, is_demo, terminal_version, created_at, last_seen, revoked_at "
        "FROM mt5_links WHERE owner_email=? ORDER BY created_at DESC, rowid DESC",
        {user});
  });
  Json links = Json::array();
  for (const Row& row : rows) {
    Json link = Json::object();
    for (const auto& column : row.columns()) link[column] = json_of(row[column]);
    links.push_back(std::move(link));
  }
  Json out = Json::object();
  out["links"] = std::move(links);
  return out;
}

// Links already revoked keep their first revoked_at. The reply is the same when the user has no
// active link, so the call can be repeated.
Json revoke_links(const Config& config, const LinkState& state, const std::string& user) {
  db(config.DB_PATH, [&](DatabaseConnection& c) {
    c.execute("UPDATE mt5_links SET revoked_at=? WHERE owner_email=? AND revoked_at IS NULL", {state.now_text(), user});
  });
  Json out = Json::object();
  out["revoked"] = true;
  return out;
}

}  // namespace torvik::service::datasets
