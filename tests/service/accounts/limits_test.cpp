// Attempt limits under an injected clock, address normalisation and shape, and the client
// address an attempt counts under.
#include "service/accounts/addresses.hpp"
#include "service/accounts/attempt_limits.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace torvik::service::accounts {
namespace {

// Checks the attempt limiter first, then the folding and shape of addresses, then the choice of
// client address behind proxies. FakeClock gives the limiter a function that reads its now field,
// so a test moves time by changing that field, and the clock must outlive the limiter. take yields
// a slot or nothing, give_back returns a slot, and counted and keys show what is still held. The
// address tests are plain tables without a clock.
struct FakeClock {
  double now = 1'000'000.0;
  AttemptLimits::Now fn() {
    return [this] { return now; };
  }
};

TEST(AttemptLimits, EachKeyCountsWithinItsOwnWindow) {
  FakeClock clock;
  AttemptLimits limits(clock.fn());
  for (int i = 0; i < 4; ++i) {
    EXPECT_TRUE(limits.take("register:a@x.io", 4, 3600)) << i;
    clock.now += 10;
  }
  // The attempts were made at 0, 10, 20 and 30 seconds and the loop left the clock at 40. Going
  // back to the first attempt makes the steps below count from it.
  clock.now -= 40;
  EXPECT_FALSE(limits.take("register:a@x.io", 4, 3600));  // the fifth within the hour
  EXPECT_TRUE(limits.take("register:b@x.io", 4, 3600));   // another key is free
  clock.now += 3599.5;
  EXPECT_FALSE(limits.take("register:a@x.io", 4, 3600));  // refusals are not recorded, nor extend
  clock.now += 0.5;                                        // the first attempt is a window old
  // At exactly 3600 seconds only the first attempt has left. Those at 10, 20 and 30 still count,
  // so one slot is free and the next take is refused.
  EXPECT_TRUE(limits.take("register:a@x.io", 4, 3600));
  EXPECT_FALSE(limits.take("register:a@x.io", 4, 3600));

  // A short-window key does not prune a long-window one: each keeps its own window.
  AttemptLimits mixed(clock.fn());
  for (int i = 0; i < 4; ++i) mixed.take("register:c@x.io", 4, 3600);
  // 1000 seconds is past the login window of 900 but inside the register window of 3600. Pruning
  // every key by the window used last would drop the four register attempts.
  clock.now += 1000;
  EXPECT_TRUE(mixed.take("login:c@x.io", 10, 900));
  mixed.prune();
  EXPECT_EQ(mixed.counted("register:c@x.io", 3600), 4u);
  EXPECT_FALSE(mixed.take("register:c@x.io", 4, 3600));
  // The register attempts are now 4600 seconds old and the login one 3600, so both keys are past
  // their windows and leave.
  clock.now += 3600;
  mixed.prune();
  EXPECT_EQ(mixed.keys(), 0u);
}

TEST(AttemptLimits, AGivenBackSlotIsFreeAgain) {
  FakeClock clock;
  AttemptLimits limits(clock.fn());
  // 25 rounds pass in 25 seconds, well inside the window of 900, so a limit of 10 would stop the
  // eleventh if the slots were not returned.
  for (int i = 0; i < 25; ++i) {
    const auto t = limits.take("login:a@x.io", 10, 900);
    ASSERT_TRUE(t);
    limits.give_back("login:a@x.io", *t);  // right passwords spend nothing
    clock.now += 1;
  }
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(limits.take("login:a@x.io", 10, 900));
  EXPECT_FALSE(limits.take("login:a@x.io", 10, 900));
}

TEST(AttemptLimits, TheLeastRecentlyUsedKeyLeavesAtTheCap) {
  FakeClock clock;
  // The second argument caps the number of keys at three, so a fourth one pushes a key out. A
  // refused take still counts as use, which is what saves "a".
  AttemptLimits limits(clock.fn(), 3);
  limits.take("a", 1, 900);
  limits.take("b", 1, 900);
  limits.take("c", 1, 900);
  EXPECT_FALSE(limits.take("a", 1, 900));  // "a" is now the most recent
  limits.take("d", 1, 900);                // "b" leaves
  EXPECT_EQ(limits.keys(), 3u);
  EXPECT_EQ(limits.counted("b", 900), 0u);
  EXPECT_EQ(limits.counted("a", 900), 1u);
}

TEST(AttemptLimits, ParallelAttemptsNeverPassTheLimit) {
  AttemptLimits limits;
  std::atomic<int> passed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      // The 400 tries all fall within one window of the limiter's own clock. Exactly 10 must pass:
      // more would mean that the check and the record can be split, fewer that a slot was lost.
      for (int i = 0; i < 50; ++i) passed += limits.take("login:a@x.io", 10, 900) ? 1 : 0;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(passed, 10);
}

TEST(Addresses, NormalisedLikeTheAdministratorList) {
  // The last row expects an ordinary sigma at the end, not the final form, because folding looks
  // at each letter without regard to its place in the word.
  const std::pair<const char*, const char*> cases[] = {
      {"  Ann@Example.COM\t", "ann@example.com"},
      {"STRASSE@x.de", "strasse@x.de"},
      {"Straße@x.de", "strasse@x.de"},  // full folding: ß and ss agree
      {"ΣΊΣΥΦΟΣ@x.gr", "σίσυφοσ@x.gr"},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(normalise_email(in), out) << in;
}

TEST(Addresses, TheShapeRuleKeepsSmtpAndHeadersWhole) {
  // The shape asks for little: a dot somewhere after an at sign, so "@b.c" and "a@b." pass while
  // "a.b@c" does not. White space, control characters and the marks that structure a mail header
  // are refused, as is malformed UTF-8, but a letter such as é is allowed.
  const std::pair<const char*, bool> cases[] = {
      {"a@b.c", true},       {"@b.c", true},          {"a@b.", true},         {"ann@mail.example.com", true},
      {"a@bc", false},       {"a.b@c", false},        {"abc.d", false},       {"a@b@c.d", true},
      {"a b@c.d", false},    {"a\tb@c.d", false},     {"a\r\nRCPT TO:<x@y.z>@c.d", false},
      {"a\x7f@c.d", false},  {"a\xC2\x85@c.d", false}, {"a\xC2\xA0@c.d", false}, {"a\xE2\x80\x83@c.d", false},
      {"<a@c.d", false},     {"a>@c.d", false},       {"a,b@c.d", false},     {"a;b@c.d", false},
      {"a:b@c.d", false},    {"\"a\"@c.d", false},    {"a(b)@c.d", false},    {"a[b]@c.d", false},
      {"a\\b@c.d", false},   {"\xFF@c.d", false},     {"é@c.d", true},
  };
  for (const auto& [address, ok] : cases) EXPECT_EQ(valid_address_shape(address), ok) << address;
}

TEST(Addresses, ClientAddressesBehindTrustedProxies) {
  const auto proxies = parse_trusted_proxies("127.0.0.1, 10.0.0.0/8, fd00::/8");
  // Each entry of forwarded stands for one header, which may itself hold a comma-separated list;
  // both forms must be read as one chain.
  struct Case {
    const char* peer;
    std::vector<std::string> forwarded;
    const std::vector<AddressRange>* trusted;
    const char* client;
  };
  const std::vector<AddressRange> none;
  // The chain is read from the right, where the nearest proxy wrote: an entry in a trusted range
  // is skipped and the first one outside is the client. IPv6 clients are reduced to their /64, an
  // IPv4 address mapped into IPv6 is unwrapped, and an entry that is no address falls back to the
  // peer.
  const Case cases[] = {
      {"203.0.113.7", {}, &none, "203.0.113.7"},
      {"", {}, &none, "unknown"},
      {"2001:db8:1:2:3:4:5:6", {}, &none, "2001:db8:1:2::/64"},
      {"2001:db8:1:2:ffff::1", {}, &none, "2001:db8:1:2::/64"},  // one /64, one key
      {"::ffff:198.51.100.4", {}, &none, "198.51.100.4"},
      {"127.0.0.1", {"198.51.100.1"}, &none, "127.0.0.1"},  // no proxy trusted: the header is ignored
      {"203.0.113.7", {"198.51.100.1"}, &proxies, "203.0.113.7"},  // an untrusted peer's header is ignored
      {"127.0.0.1", {"198.51.100.1"}, &proxies, "198.51.100.1"},
      {"127.0.0.1", {"6.6.6.6, 198.51.100.1, 10.1.2.3"}, &proxies, "198.51.100.1"},  // right-most untrusted
      {"127.0.0.1", {"6.6.6.6", "198.51.100.1"}, &proxies, "198.51.100.1"},
      {"127.0.0.1", {"10.0.0.5"}, &proxies, "10.0.0.5"},  // only proxies: the left-most
      {"127.0.0.1", {"not-an-address"}, &proxies, "127.0.0.1"},
      {"127.0.0.1", {"2001:db8:9:9::1"}, &proxies, "2001:db8:9:9::/64"},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.peer);
    EXPECT_EQ(client_address(k.peer, k.forwarded, *k.trusted), k.client);
  }
  // An IPv4 prefix ends at 32, and host names are not accepted. Either mistake throws instead of
  // being skipped, so a mistyped list cannot pass unnoticed.
  EXPECT_THROW(parse_trusted_proxies("10.0.0.0/33"), std::invalid_argument);
  EXPECT_THROW(parse_trusted_proxies("proxy.local"), std::invalid_argument);
}

}  // namespace
}  // namespace torvik::service::accounts
