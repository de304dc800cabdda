/*
 * Tests EmbeddedUi directly, without a service: it takes a PayloadSource, made of a built-in
 * payload, an outside file or both, and gives out single assets and the link source. The tests
 * write encoded payloads to a temporary file, sometimes replacing that file between reads, to show
 * what is kept and what is read anew. An opened archive and the finding that there is none are
 * kept, while a failed opening is tried again. The remaining tests cover missing shares, the
 * payload built into the program, reads from several threads and the base64 decoder for payloads
 * stored in pieces.
 */
#include "tests/service/static/bundle_fixture.hpp"

#include "service/static/embedded_ui.hpp"
#include "tools/seal_bundle/ui_payload.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <thread>

namespace torvik::service::bundle {
namespace {

using testing::sealed;
using testing::plain;

const std::map<std::string, std::string> MEMBERS = {{"app.js", "console.log(1);"}, {"index.html", "<p>i</p>"}};

// One payload and what should come out of it. An empty asset or ea means that nothing is returned,
// which differs from has_bundle: a damaged archive still counts as present.
struct Forms {
  const char* name;
  Payload payload;
  bool has_bundle;
  std::optional<std::string> asset;  // app.js
  std::optional<std::string> ea;
};

// Takes the payload by value, so a row can alter its own copy inside the initializer list without
// touching the others.
Payload with(Payload p, const std::function<void(Payload&)>& change) {
  change(p);
  return p;
}

// Runs each form through the same three questions. Rows with a broken archive expect has_bundle to
// be true and the asset to be missing, because presence is decided without opening the archive.
TEST(EmbeddedUi, PayloadFormsGiveTheirArchiveAndSource) {
  const std::string b64 = encode_base64(tools::zip_members(MEMBERS));
  const std::vector<Forms> cases = {
      {"sealed", sealed(MEMBERS, "ea source"), true, "console.log(1);", "ea source"},
      {"plain archive only", plain(MEMBERS), true, "console.log(1);", std::nullopt},
      {"empty sealed member falls to the plain one", with(plain(MEMBERS), [](Payload& p) { p.K1 = "k"; }), true,
       "console.log(1);", std::nullopt},
      {"base64 pieces with line breaks", with({}, [&](Payload& p) {
         // The cuts fall after 10 and 43 characters, which are not multiples of four, so the
         // pieces must be joined before decoding, and the line breaks skipped. In the source
         // pieces "ZWEg" gives "ea " and "c291cmNl" gives "source".
         p.STATIC_ZIP_PARTS = {b64.substr(0, 10) + "\n", b64.substr(10, 33) + "\r\n", b64.substr(43)};
         p.MT5_EA_PARTS = {"ZWEg", "c291cmNl"};
       }),
       true, "console.log(1);", "ea source"},
      {"pieces that are all empty", with({}, [](Payload& p) { p.STATIC_ZIP_PARTS = {"", ""}; }), true, std::nullopt,
       std::nullopt},
      {"bad padding", with({}, [&](Payload& p) {
         // A whole encoding with one "=" too many, and a source of three characters with its "="
         // missing. Both must read as nothing instead of throwing to the caller.
         p.STATIC_ZIP_PARTS = {b64 + "="};
         p.MT5_EA_PARTS = {"ZWE"};
       }),
       true, std::nullopt, std::nullopt},
      {"not an archive", with({}, [](Payload& p) { p.STATIC_ZIP = "PK not really"; }), true, std::nullopt, std::nullopt},
      {"wrong shares", with(sealed(MEMBERS, "ea"), [](Payload& p) { p.K2 = std::string(32, 'w'); }), true, std::nullopt,
       std::nullopt},
      {"source only", with({}, [](Payload& p) { p.MT5_EA = "plain ea"; }), false, std::nullopt, "plain ea"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    torvik::testing::TempDir dir;
    PayloadSource source{nullptr, dir.write("p.bin", encode_payload(c.payload))};
    std::ostringstream log;
    const EmbeddedUi ui(source, &log);
    EXPECT_EQ(ui.has_embedded_bundle(), c.has_bundle);
    EXPECT_EQ(ui.read_static_asset("app.js"), c.asset);
    EXPECT_EQ(ui.read_static_asset("app.js"), c.asset);  // the same from the kept archive
    // For wrong shares this test settles only what happens to the archive; what the source reads
    // as is left out of the comparison.
    if (std::string(c.name) != "wrong shares") {
      EXPECT_EQ(ui.read_mt5_link_source(), c.ea);
    }
  }
}

// Two failing reads must leave a single message in the log, and the failure must not stick: once
// the file is replaced, the same object reads the asset.
TEST(EmbeddedUi, DamageIsReportedOnceAndTriedAgain) {
  torvik::testing::TempDir dir;
  auto wrong = sealed(MEMBERS);
  wrong.K1 = std::string(32, 'w');
  const auto file = dir.write("p.bin", encode_payload(wrong));
  std::ostringstream log;
  const EmbeddedUi ui(PayloadSource{nullptr, file}, &log);
  EXPECT_EQ(ui.read_static_asset("app.js"), std::nullopt);
  EXPECT_EQ(ui.read_static_asset("index.html"), std::nullopt);
  EXPECT_EQ(log.str().find("damaged"), log.str().rfind("damaged"));
  EXPECT_NE(log.str().find("damaged"), std::string::npos);
  // A failure is not kept: the mended payload is read on the next request.
  dir.write("p.bin", encode_payload(sealed(MEMBERS)));
  EXPECT_EQ(ui.read_static_asset("app.js"), "console.log(1);");
}

TEST(EmbeddedUi, AnArchiveOrItsAbsenceIsKept) {
  torvik::testing::TempDir dir;
  // A default payload has neither an archive nor a source, so the first read finds that there is
  // no bundle.
  const auto file = dir.write("p.bin", encode_payload(Payload{}));
  const EmbeddedUi none(PayloadSource{nullptr, file}, nullptr);
  EXPECT_EQ(none.read_static_asset("app.js"), std::nullopt);
  dir.write("p.bin", encode_payload(plain(MEMBERS)));
  EXPECT_EQ(none.read_static_asset("app.js"), std::nullopt);  // none was kept
  EXPECT_TRUE(none.has_embedded_bundle());                   // while the payload is looked at anew
  // A new object on the same file does find the member, so the earlier miss came from what the
  // first object kept and not from the file.
  const EmbeddedUi fresh(PayloadSource{nullptr, file}, nullptr);
  EXPECT_EQ(fresh.read_static_asset("app.js"), "console.log(1);");
}

// The outside file takes over as soon as it exists, and as a whole. It has no link source, and the
// answer is then none, not the built-in "built-in ea"; members are not mixed either, so "app.js"
// disappears.
TEST(EmbeddedUi, OutsidePayloadReplacesTheBuiltInOneEntirely) {
  torvik::testing::TempDir dir;
  const Payload builtin = sealed(MEMBERS, "built-in ea");
  const auto file = dir.path() / "outside.bin";
  const EmbeddedUi ui(PayloadSource{&builtin, file}, nullptr);
  EXPECT_EQ(ui.read_mt5_link_source(), "built-in ea");  // no outside file yet
  dir.write("outside.bin", encode_payload(plain({{"other.js", "x"}})));
  EXPECT_EQ(ui.read_mt5_link_source(), std::nullopt);   // not the built-in source
  EXPECT_TRUE(ui.has_embedded_bundle());
  EXPECT_EQ(ui.read_static_asset("other.js"), "x");
  EXPECT_EQ(ui.read_static_asset("app.js"), std::nullopt);
}

// A missing share is a fault of set-up and not damage to the data, so it is thrown to the caller
// where wrong shares would give an empty result.
TEST(EmbeddedUi, SealedMembersWithoutKeySharesFailToTheCaller) {
  torvik::testing::TempDir dir;
  auto keyless = sealed(MEMBERS, "ea");
  keyless.K1.reset();
  const EmbeddedUi ui(PayloadSource{nullptr, dir.write("p.bin", encode_payload(keyless))}, nullptr);
  EXPECT_THROW(ui.read_static_asset("app.js"), std::runtime_error);
  EXPECT_THROW(ui.read_mt5_link_source(), std::runtime_error);
  EXPECT_TRUE(ui.has_embedded_bundle());  // nothing is unsealed for the presence test

  // An outside file that exists but is not a payload fails too, rather than falling back.
  const EmbeddedUi broken(PayloadSource{nullptr, dir.write("b.bin", "TQUIPL1\n\x05")}, nullptr);
  EXPECT_THROW(broken.read_mt5_link_source(), PayloadError);
}

// Checks the payload compiled into the program: both shares have 32 bytes, the plain archive field
// is empty, and the sealed one does not begin with "PK", the mark of a zip file.
TEST(EmbeddedUi, TheBuiltInPayloadCarriesThePagesSealed) {
  const Payload& builtin = ui_payload::embedded_ui_payload();
  EXPECT_EQ(builtin.K1->size(), 32u);
  EXPECT_EQ(builtin.K2->size(), 32u);
  EXPECT_TRUE(builtin.STATIC_ZIP.empty());
  EXPECT_NE(builtin.SEALED_STATIC.substr(0, 2), "PK");
  const EmbeddedUi ui(PayloadSource{&builtin, std::nullopt}, nullptr);
  for (const char* page : {"index.html", "landing.html", "account.html", "learn_strategy_generator.html",
                           "learn_monte_carlo.html", "learn_pearson.html"}) {
    const auto html = ui.read_static_asset(page);
    ASSERT_TRUE(html) << page;
    EXPECT_EQ(html->rfind("<!doctype html>", 0), 0u) << page;
  }
  // The link expert advisor is sealed in with them, byte for byte.
  std::ifstream ea(TORVIK_LINK_EA, std::ios::binary);
  const std::string source{std::istreambuf_iterator<char>(ea), std::istreambuf_iterator<char>()};
  // Guards the comparison below: an unopened file would read as empty text, and the mismatch would
  // then point at the payload instead of the path.
  ASSERT_FALSE(source.empty());
  EXPECT_EQ(ui.read_mt5_link_source(), source);
  EXPECT_EQ(builtin.SEALED_EA.find("OnInit"), std::string::npos);
}

TEST(EmbeddedUi, ManyThreadsReadMembersOfOneBundle) {
  std::map<std::string, std::string> members;
  // Each member has its own length and letter, from 3000 times 'a' up to 14000 times 'l', so a
  // mix-up between members or a short read shows in the comparison.
  for (int i = 0; i < 12; ++i) members["a/" + std::to_string(i) + ".js"] = std::string(3000 + i * 1000, char('a' + i));
  torvik::testing::TempDir dir;
  const EmbeddedUi ui(PayloadSource{nullptr, dir.write("p.bin", encode_payload(sealed(members)))}, nullptr);
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < 30; ++r) {
        // Threads start at different members and move on by one, thread 0 at "a/0.js" and thread 7
        // at "a/7.js", so the first opening of the archive and later reads of different members
        // overlap.
        const auto name = "a/" + std::to_string((t + r) % 12) + ".js";
        // Mismatches are counted in an atomic and checked after the join, which leaves a single
        // expectation for all 240 reads.
        if (ui.read_static_asset(name) != members.at(name)) ++wrong;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrong.load(), 0);
}

TEST(Base64Pieces, SkipsForeignCharactersAndRefusesBadPadding) {
  // The pieces are decoded as one text: "aGVs" gives "hel" and "bG8=" gives "lo".
  EXPECT_EQ(decode_base64_pieces({"aGVs", "bG8="}), "hello");
  EXPECT_EQ(decode_base64_pieces({"aG Vs\nbG*8="}), "hello");
  EXPECT_EQ(decode_base64_pieces({"aGVsbA=="}), "hell");
  EXPECT_EQ(decode_base64_pieces({""}), "");
  // In order: padding missing, one "=" too few, one too many, a lone character that cannot make a
  // byte, and padding followed by more data.
  for (const char* bad : {"aGVsbG8", "aGVsbA=", "aGVsbA===", "a", "aGVs=bG8="}) {
    EXPECT_THROW(decode_base64_pieces({bad}), std::invalid_argument) << bad;
  }
  // The length is given explicitly because the text starts with a zero byte, at which the
  // constructor without a length would stop.
  EXPECT_EQ(decode_base64_pieces({encode_base64(std::string("\0\xff\x10", 3))}), std::string("\0\xff\x10", 3));
}

}  // namespace
}  // namespace torvik::service::bundle
