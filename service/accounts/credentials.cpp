/*
 * Hashes and checks passwords, digests tokens, and draws random tokens and codes. pw_verify goes
 * through pw_hash and scrypt, so making and checking a hash share one path, and scrypt hands the
 * slow work to a fixed pool of threads while its caller blocks for the result. The pool and the
 * derivation counter are the state that threads share here. A failure reported by OpenSSL becomes
 * an exception, which pw_verify turns into false.
 */
#include "service/accounts/credentials.hpp"

#include "service/core/crypto.hpp"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <vector>
#include <ctime>
#include <mutex>
#include <stdexcept>

namespace torvik::service::accounts {

namespace {

// The derivations run on kMaxDerivations threads of their own: at most that many at once, and
// the working memory each one takes stays with those threads for the next derivation instead
// of piling up in the allocator's arenas of every request thread that ever hashed.
class DerivationPool {
 public:
  DerivationPool() {
    for (int i = 0; i < kMaxDerivations; ++i) threads_.emplace_back([this] { work(); });
  }
  // The flag is set under the mutex so that a worker between testing it and going to sleep cannot
  // miss the wake-up. Workers leave only once the queue is empty, so jobs already queued still run
  // before the joins return.
  ~DerivationPool() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    changed_.notify_all();
    for (auto& t : threads_) t.join();
  }
  // Blocks until a worker has finished the job, which is why a job may capture its caller's locals
  // by reference. A job must not call run itself: with every worker waiting on a nested job, none
  // would be left to run it.
  void run(const std::function<void()>& job) {
    std::packaged_task<void()> task(job);
    auto done = task.get_future();
    {
      std::lock_guard lock(mutex_);
      queue_.push_back(std::move(task));
    }
    changed_.notify_one();
    done.get();  // rethrows what the job threw
  }

 private:
  void work() {
    for (;;) {
      std::packaged_task<void()> task;
      {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return stopping_ || !queue_.empty(); });
        if (queue_.empty()) return;
        task = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs outside the lock, so the other workers can take jobs meanwhile. The task keeps an
      // exception for the future instead of letting it end the thread.
      task();
    }
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::deque<std::packaged_task<void()>> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

std::atomic<std::uint64_t> derivation_count{0};

DerivationPool& derivation_pool() {
  static DerivationPool pool;
  return pool;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Two digits make one byte: "4a" gives 4 * 16 + 10 = 74. An odd length or a foreign character
// refuses the whole text, while an empty text gives an empty string.
std::optional<std::string> from_hex(std::string_view text) {
  if (text.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(text.size() / 2);
  for (std::size_t i = 0; i < text.size(); i += 2) {
    const int hi = hex_value(text[i]), lo = hex_value(text[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<char>(hi * 16 + lo));
  }
  return out;
}

}  // namespace

std::string time_text(Clock::time_point t) {
  // Floored first because to_time_t may round: 12:00:00.9 must give 12:00:00.
  const std::time_t seconds = Clock::to_time_t(std::chrono::floor<std::chrono::seconds>(t));
  std::tm parts{};
  gmtime_r(&seconds, &parts);
  char text[32];
  std::strftime(text, sizeof text, "%Y-%m-%dT%H:%M:%SZ", &parts);
  return text;
}

std::string iso_now() { return time_text(Clock::now()); }

std::string scrypt(std::string_view password, std::string_view salt, std::uint64_t n, std::uint32_t r,
                   std::uint32_t p, std::size_t length) {
  std::string key(length, '\0');
  int ok = 0;
  derivation_pool().run([&] {
    ok = EVP_PBE_scrypt(password.data(), password.size(), reinterpret_cast<const unsigned char*>(salt.data()),
                        salt.size(), n, r, p, kScryptMaxMemory, reinterpret_cast<unsigned char*>(key.data()),
                        key.size());
  });
  // Counted before the result is tested, so a derivation that OpenSSL refused counts too.
  ++derivation_count;
  if (ok != 1) throw std::runtime_error("scrypt derivation failed");
  return key;
}

std::uint64_t derivations_run() { return derivation_count.load(); }

std::string pw_hash(std::string_view password, std::optional<std::string_view> salt) {
  const std::string s = salt && !salt->empty() ? std::string(*salt) : random_bytes(kSaltBytes);
  return "scrypt$" + to_hex(s) + "$" + to_hex(scrypt(password, s, kScryptN, kScryptR, kScryptP, kScryptKeyBytes));
}

// Splits the text at its first two '$' signs, derives again with the decoded salt and compares the
// hex keys. Malformed texts return before the derivation and so cost far less time than a wrong
// password.
bool pw_verify(std::string_view password, std::optional<std::string_view> encoded) {
  if (!encoded || encoded->empty()) return false;
  const auto first = encoded->find('$');
  if (first == std::string_view::npos) return false;
  const auto second = encoded->find('$', first + 1);
  if (second == std::string_view::npos) return false;
  if (encoded->substr(0, first) != "scrypt") return false;
  const auto salt = from_hex(encoded->substr(first + 1, second - first - 1));
  if (!salt) return false;
  const std::string_view key = encoded->substr(second + 1);
  for (char c : key) {
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  }
  try {
    const std::string computed = pw_hash(password, std::string_view(*salt));
    return same_secret(std::string_view(computed).substr(computed.rfind('$') + 1), key);
  } catch (const std::exception&) {
    return false;
  }
}

std::string token_hash(std::string_view value) { return sha256_hex(value); }

std::string hmac_sha256_hex(std::string_view key, std::string_view data) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int size = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
            data.size(), digest, &size)) {
    throw std::runtime_error("HMAC-SHA256 failed");
  }
  return to_hex(std::string_view(reinterpret_cast<const char*>(digest), size));
}

std::string account_id_hash(std::string_view account_hash_secret, std::string_view account_login) {
  return hmac_sha256_hex(account_hash_secret, account_login).substr(0, 20);
}

bool same_secret(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string random_token(std::size_t bytes) {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  const std::string raw = random_bytes(bytes);
  std::string out;
  std::uint32_t buffer = 0;
  int bits = 0;
  for (unsigned char c : raw) {
    buffer = (buffer << 8) | c;
    bits += 8;
    // Takes six bits at a time from the top and carries the rest over to the next byte. 32 bytes
    // are 256 bits: 42 characters use 252, and the last 4 bits, padded with zeros below, make the
    // 43rd.
    while (bits >= 6) {
      bits -= 6;
      out.push_back(alphabet[(buffer >> bits) & 63]);
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (6 - bits)) & 63]);
  return out;
}

std::string verification_code() {
  // Rejection sampling over 32-bit draws keeps every code equally likely.
  constexpr std::uint32_t kCodes = 1000000;
  // UINT32_MAX % 1000000 is 967295, so the limit is 4294000000, exactly 4294 full rounds of codes.
  // Without the cut, codes below 967296 would come up slightly more often.
  constexpr std::uint32_t kLimit = UINT32_MAX - (UINT32_MAX % kCodes);
  for (;;) {
    const std::string raw = random_bytes(4);
    std::uint32_t v = 0;
    for (unsigned char c : raw) v = (v << 8) | c;
    if (v >= kLimit) continue;
    std::string code = std::to_string(v % kCodes);
    // Pads on the left to six digits: 42 becomes "000042".
    return std::string(6 - code.size(), '0') + code;
  }
}

}  // namespace torvik::service::accounts
