/*
 * Plays an OpenID Connect provider over HTTPS, with httplib serving requests on a background
 * thread. A sign-in runs through linked maps: /authorize stores a Grant under a fresh code, /token
 * trades that code for an id_token and an access token, and /userinfo finds the claims by that
 * access token. The scripted behaviour is copied into the grant at /authorize and travels with it,
 * so a later behave() does not change a sign-in under way. One mutex covers the state shared
 * between the handlers and the test's own calls. Construction binds the port before the thread
 * starts, and destruction wakes stalled handlers before it joins.
 */
#include "tests/support/fake_identity_server.hpp"

#include "tests/support/rsa_signer.hpp"
#include "tests/support/test_certificate.hpp"

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace torvik::testing {

namespace {

// Gives two characters per byte, high half first, so 16 bytes make a 32-character code and the
// byte 0xAF becomes "af".
std::string random_hex(std::size_t bytes) {
  std::string raw(bytes, '\0');
  RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes));
  static const char digits[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : raw) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

// PKCE's S256 transform: the 32 raw digest bytes are base64url-encoded, not their hex form, or no
// client's challenge would match.
std::string s256(const std::string& verifier) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  EVP_Digest(verifier.data(), verifier.size(), digest, &size, EVP_sha256(), nullptr);
  return base64url_encode(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::int64_t unix_now() {
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

void json_reply(httplib::Response& res, int status, const json::Json& body) {
  res.status = status;
  res.set_content(body.dump(), "application/json");
}

}  // namespace

struct FakeIdentityServer::Impl {
  std::string client_id, client_secret;
  // outside_key shares the id "key-1" with key but is not in jwks(), so a token it signs names a
  // known key and still fails verification.
  RsaSigner key{"key-1"}, second_key{"key-2"}, outside_key{"key-1"};
  std::unique_ptr<httplib::SSLServer> server;
  std::thread thread;
  int port = 0;

  // Guards the fields below it. The client id, secret and port need no lock because they are set
  // before the server thread starts and only read afterwards.
  mutable std::mutex mutex;
  std::condition_variable stopping_changed;
  bool stopping = false;
  IdentityBehaviour behaviour;
  // What /token must compare with or repeat from the authorisation request, plus the behaviour in
  // force at that moment.
  struct Grant {
    std::string redirect_uri, nonce, challenge;
    IdentityBehaviour behaviour;
  };
  std::map<std::string, Grant> codes;                   // unused codes
  // Entries stay until the server is destroyed, so an access token can be used repeatedly, unlike
  // a code.
  std::map<std::string, IdentityBehaviour> access_tokens;
  std::vector<std::string> paths;
  std::size_t connections = 0;
  std::map<std::string, std::string> last_authorization;
  std::string last_token_refusal;

  // Takes no lock: id_token() calls it while token() holds the mutex, which is not recursive. The
  // port must be bound first.
  std::string issuer() const { return "https://127.0.0.1:" + std::to_string(port); }

  void discovery(httplib::Response& res) const {
    const std::string base = issuer();
    json_reply(res, 200,
               {{"issuer", base},
                {"authorization_endpoint", base + "/authorize"},
                {"token_endpoint", base + "/token"},
                {"jwks_uri", base + "/jwks"},
                {"userinfo_endpoint", base + "/userinfo"},
                {"response_types_supported", {"code"}},
                {"code_challenge_methods_supported", {"S256"}},
                {"id_token_signing_alg_values_supported", {"RS256"}}});
  }

  void authorize(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    // Recording comes before the checks, so a refused request is visible too; clearing first keeps
    // parameters of an earlier request from lingering.
    last_authorization.clear();
    for (const auto& [k, v] : req.params) last_authorization[k] = v;
    // A missing parameter reads as an empty string, so the checks treat absent and empty alike.
    const auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    if (param("client_id") != client_id || param("response_type") != "code" ||
        param("code_challenge_method") != "S256" || param("code_challenge").empty()) {
      res.status = 400;
      res.set_content("bad authorisation request", "text/plain");
      return;
    }
    const std::string redirect_uri = param("redirect_uri");
    const std::string state = behaviour.state.empty() ? param("state") : behaviour.state;
    std::string query;
    // With a scripted error no code is stored, so this sign-in leaves nothing for /token to
    // redeem.
    if (!behaviour.authorize_error.empty()) {
      query = "error=" + behaviour.authorize_error;
    } else {
      const std::string code = random_hex(16);
      codes[code] = Grant{redirect_uri, param("nonce"), param("code_challenge"), behaviour};
      query = "code=" + code;
    }
    // The state is percent-encoded because it may hold characters such as '&' that would split the
    // query; the code is plain hex and needs none.
    if (!behaviour.omit_state) query += "&state=" + httplib::detail::encode_query_param(state);
    res.status = 302;
    // Keeps a query the redirect address already has: "/cb" becomes "/cb?code=...", while
    // "/cb?x=1" becomes "/cb?x=1&code=...".
    res.set_header("Location", redirect_uri + (redirect_uri.find('?') == std::string::npos ? "?" : "&") + query);
  }

  std::string id_token(const Grant& grant) const {
    const IdentityBehaviour& b = grant.behaviour;
    // The expiry is counted from the shifted iat, so an offset of -7200 with a lifetime of 3600
    // gives a token that expired an hour ago.
    const std::int64_t iat = unix_now() + b.issued_at_offset;
    json::Json claims{{"iss", b.iss.empty() ? issuer() : b.iss},
                      {"azp", client_id},
                      {"aud", b.aud.empty() ? client_id : b.aud},
                      {"sub", b.sub},
                      {"iat", iat},
                      {"exp", iat + b.lifetime},
                      {"nonce", b.nonce.empty() ? grant.nonce : b.nonce}};
    if (b.claims_in_token && !b.email.empty()) {
      claims["email"] = b.email;
      claims["email_verified"] = b.email_verified;
    }
    // The header's kid comes from key or the override whichever signer is chosen, so a foreign
    // signature is not given away by its id.
    const RsaSigner& signer = b.foreign_signature ? outside_key : key;
    return signer.token({{"alg", "RS256"}, {"kid", b.kid.empty() ? key.kid() : b.kid}, {"typ", "JWT"}}, claims);
  }

  // Redeems a code. The code is looked up and spent first, then scripted trouble is played, and
  // only then are the client's credentials and PKCE verifier checked. A unique_lock is used
  // because the stall has to release the mutex while it waits.
  void token(const httplib::Request& req, httplib::Response& res) {
    std::unique_lock lock(mutex);
    const auto param = [&](const char* name) { return req.has_param(name) ? req.get_param_value(name) : std::string(); };
    // The client sees the same invalid_grant for each refusal made here; the particular reason is
    // kept for last_token_refusal().
    const auto refuse = [&](std::string why) {
      last_token_refusal = std::move(why);
      json_reply(res, 400, {{"error", "invalid_grant"}});
    };
    const auto it = codes.find(param("code"));
    if (it == codes.end()) return refuse("unknown or used code");
    // Copied, not referenced, because the erase below destroys the map's entry.
    const Grant grant = it->second;
    codes.erase(it);  // one use, whatever follows
    if (grant.behaviour.stall_token) {
      // The wait gives up the mutex, so other requests and the destructor can go on. Its condition
      // is tested first, so a stop that has already begun does not block here.
      stopping_changed.wait(lock, [&] { return stopping; });
      return;
    }
    if (grant.behaviour.token_status != 200) {
      res.status = grant.behaviour.token_status;
      res.set_content("<html>provider trouble</html>", "text/html");
      return;
    }
    if (param("grant_type") != "authorization_code") return refuse("grant_type " + param("grant_type"));
    if (param("client_id") != client_id || param("client_secret") != client_secret) return refuse("client credentials");
    if (param("redirect_uri") != grant.redirect_uri) return refuse("redirect_uri " + param("redirect_uri"));
    // Hashing the verifier must reproduce the challenge sent to /authorize, which ties the code to
    // the client that began the sign-in.
    if (s256(param("code_verifier")) != grant.challenge) return refuse("code_verifier");
    const std::string access = random_hex(20);
    access_tokens[access] = grant.behaviour;
    json_reply(res, 200,
               {{"access_token", access}, {"token_type", "Bearer"}, {"expires_in", 3599}, {"scope", "openid email profile"},
                {"id_token", id_token(grant)}});
  }

  void userinfo(const httplib::Request& req, httplib::Response& res) {
    std::lock_guard lock(mutex);
    const std::string auth = req.get_header_value("Authorization");
    // rfind with position 0 is a prefix test, and 7 is the length of "Bearer ": "Bearer ab12"
    // looks up "ab12". Another scheme or no header ends in the 401 below.
    const auto it = auth.rfind("Bearer ", 0) == 0 ? access_tokens.find(auth.substr(7)) : access_tokens.end();
    if (it == access_tokens.end()) return json_reply(res, 401, {{"error", "invalid_token"}});
    const IdentityBehaviour& b = it->second;
    // A userinfo_sub makes this subject differ from the id_token's, a mismatch that OpenID Connect
    // clients must reject.
    json::Json claims{{"sub", b.userinfo_sub.empty() ? b.sub : b.userinfo_sub}};
    if (!b.email.empty()) {
      claims["email"] = b.email;
      claims["email_verified"] = b.email_verified;
    }
    json_reply(res, 200, claims);
  }

  // second_key comes first and signs no token, so a client that takes the first key instead of
  // matching the kid fails to verify.
  void jwks(httplib::Response& res) const { json_reply(res, 200, {{"keys", {second_key.jwk(), key.jwk()}}}); }
};

FakeIdentityServer::FakeIdentityServer(std::string client_id, std::string client_secret) : impl_(std::make_unique<Impl>()) {
  impl_->client_id = std::move(client_id);
  impl_->client_secret = std::move(client_secret);
  auto [key, cert] = make_test_certificate();
  ca_file_ = dir_.path() / "identity-ca.pem";
  write_certificate_pem(ca_file_, cert.get());
  impl_->server = std::make_unique<httplib::SSLServer>(cert.get(), key.get());
  if (!impl_->server->is_valid()) throw std::runtime_error("the identity server could not start its TLS context");
  auto& s = *impl_->server;
  // Closes a connection left idle for a second, so a quiet client does not hold a worker thread
  // for long.
  s.set_keep_alive_timeout(1);
  // The handlers keep this raw pointer; it stays valid because the destructor joins the server
  // thread before impl_ is freed.
  Impl* impl = impl_.get();
  // Each TLS connection counted once, when its first handshake starts.
  SSL_CTX_set_app_data(s.ssl_context(), impl);
  SSL_CTX_set_info_callback(s.ssl_context(), [](const SSL* ssl, int where, int) {
    // A handshake start can be reported again on the same connection, so non-null app data marks
    // one already counted.
    if (!(where & SSL_CB_HANDSHAKE_START) || SSL_get_app_data(ssl)) return;
    auto* self = static_cast<Impl*>(SSL_CTX_get_app_data(SSL_get_SSL_CTX(ssl)));
    SSL_set_app_data(const_cast<SSL*>(ssl), self);
    std::lock_guard lock(self->mutex);
    ++self->connections;
  });
  // Runs before routing, so paths without a route are recorded as well. Unhandled passes the
  // request on, and the lock is gone by the time a handler takes it.
  s.set_pre_routing_handler([impl](const httplib::Request& req, httplib::Response&) {
    std::lock_guard lock(impl->mutex);
    impl->paths.push_back(req.path);
    return httplib::Server::HandlerResponse::Unhandled;
  });
  s.Get("/.well-known/openid-configuration", [impl](const httplib::Request&, httplib::Response& res) { impl->discovery(res); });
  s.Get("/authorize", [impl](const httplib::Request& req, httplib::Response& res) { impl->authorize(req, res); });
  s.Post("/token", [impl](const httplib::Request& req, httplib::Response& res) { impl->token(req, res); });
  s.Get("/jwks", [impl](const httplib::Request&, httplib::Response& res) { impl->jwks(res); });
  s.Get("/userinfo", [impl](const httplib::Request& req, httplib::Response& res) { impl->userinfo(req, res); });
  impl_->port = s.bind_to_any_port("127.0.0.1");
  if (impl_->port <= 0) throw std::runtime_error("the identity server could not bind 127.0.0.1");
  impl_->thread = std::thread([impl] { impl->server->listen_after_bind(); });
  // Waits for the accept loop, for at most 5000 sleeps of a millisecond or more, so that a stop()
  // soon after construction meets a running server.
  for (int i = 0; i < 5000 && !s.is_running(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

// A handler stalled in token() must be let go first: the server thread waits for its workers when
// it stops, so joining with one still waiting would hang.
FakeIdentityServer::~FakeIdentityServer() {
  {
    std::lock_guard lock(impl_->mutex);
    // Set under the mutex so that a handler between testing the flag and going to sleep cannot
    // miss the wake-up.
    impl_->stopping = true;
  }
  impl_->stopping_changed.notify_all();
  impl_->server->stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

void FakeIdentityServer::behave(IdentityBehaviour behaviour) {
  std::lock_guard lock(impl_->mutex);
  impl_->behaviour = std::move(behaviour);
}

std::string FakeIdentityServer::issuer() const { return impl_->issuer(); }
std::string FakeIdentityServer::discovery_url() const { return issuer() + "/.well-known/openid-configuration"; }

std::size_t FakeIdentityServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->paths.size();
}

std::size_t FakeIdentityServer::connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->connections;
}

// Compares whole paths without the query, so "/authorize" counts authorisation requests whatever
// their parameters.
std::size_t FakeIdentityServer::hits(const std::string& path) const {
  std::lock_guard lock(impl_->mutex);
  return static_cast<std::size_t>(std::count(impl_->paths.begin(), impl_->paths.end(), path));
}

std::map<std::string, std::string> FakeIdentityServer::last_authorization() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_authorization;
}

// Keeps the latest reason even after a later exchange succeeds.
std::string FakeIdentityServer::last_token_refusal() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->last_token_refusal;
}

}  // namespace torvik::testing
