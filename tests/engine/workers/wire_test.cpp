/*
 * Sends values and whole records through the byte format and back, and feeds the decoder damaged
 * bytes that it must refuse with WireError. A Writer collects the bytes, a Reader over them takes
 * the records out in the order they were written, and expect_end then confirms that nothing is
 * left over. Single JSON values and out-of-sample records go through encode and decode functions
 * instead. Since NaN never equals itself and 0.0 equals -0.0, the checks compare bits, encoded
 * bytes or printed text where plain equality would mislead.
 */
#include "engine/workers/protocol.hpp"
#include "engine/workers/wire.hpp"

#include "tests/engine/records/changed_settings.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <limits>

namespace torvik::workers {
namespace {

using json::Json;

constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

// Bit-exact structural equality: type (signed, unsigned, real apart), the real's bits, key order.
bool identical(const Json& a, const Json& b) {
  if (a.type() != b.type()) return false;
  // Comparing as doubles would reject a NaN that came back intact and accept 0.0 in place of -0.0;
  // the 64-bit patterns get both right.
  if (a.is_number_float()) return std::bit_cast<std::uint64_t>(a.get<double>()) == std::bit_cast<std::uint64_t>(b.get<double>());
  if (a.is_array() || a.is_object()) {
    // Equal sizes are settled first because the loop below tests only ia against its end and moves
    // ib along with it.
    if (a.size() != b.size()) return false;
    auto ia = a.begin();
    auto ib = b.begin();
    for (; ia != a.end(); ++ia, ++ib) {
      // Members are compared position by position, so the same keys in another order count as
      // different.
      if (a.is_object() && ia.key() != ib.key()) return false;
      if (!identical(ia.value(), ib.value())) return false;
    }
    return true;
  }
  return a == b;
}

TEST(Wire, JsonValuesComeBackWithTheirTypeBitsAndKeyOrder) {
  Json nested = Json::object();
  // The keys are added out of alphabetical order, so a decoder that sorted them would be caught.
  nested["z"] = 1;
  nested["a"] = 1.0;
  nested["m"] = Json::array({Json::object(), Json::array(), nullptr});
  // Several neighbours differ only in type or sign, such as 2 and 2.0 or NaN and -NaN. The
  // smallest int64 and the largest uint64 each fit only their own integer type. The text with a
  // NUL inside is built with an explicit length, because without one it would end after "nul".
  const Json cases[] = {
      Json(nullptr), Json(true), Json(false), Json(2), Json(2.0), Json(-0.0), Json(0.0), Json(kNaN), Json(-kNaN),
      Json(kInf), Json(-kInf), Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::uint64_t>::max()), Json(std::numeric_limits<double>::denorm_min()),
      Json(std::string("nul\0byte and \xc3\xa9", 16)), Json(""), nested,
      Json::array({1, 1.0, "1", Json::array({-0.0})}),
  };
  for (const auto& value : cases) {
    SCOPED_TRACE(json::dumps(value));
    EXPECT_TRUE(identical(decode_json(encode_json(value)), value));
  }
  // 2 and 2.0, 0.0 and -0.0 travel as different bytes.
  EXPECT_NE(encode_json(Json(2)), encode_json(Json(2.0)));
  EXPECT_NE(encode_json(Json(0.0)), encode_json(Json(-0.0)));
}

TEST(Wire, EveryCutOfARecordIsRefusedNotMisread) {
  Json spec = {{"family", "Modular GP Strategy"}, {"params", {{"period", 14}, {"mult", 2.5}}}, {"list", {1, 2, 3}}};
  const std::string bytes = encode_json(spec);
  // n runs from the empty input to one byte short of the record, so each proper prefix is tried
  // and the complete record is not.
  for (std::size_t n = 0; n < bytes.size(); ++n) {
    SCOPED_TRACE(n);
    EXPECT_THROW(decode_json(std::string_view(bytes).substr(0, n)), WireError);
  }
  EXPECT_THROW(decode_json(bytes + "x"), WireError);
  EXPECT_THROW(decode_json(std::string(1, '\x63')), WireError);  // unknown tag
  // A count far beyond the bytes present is refused before anything is allocated.
  Writer w;
  w.u8(7);
  w.u64(std::uint64_t{1} << 60);
  EXPECT_THROW(decode_json(w.bytes()), WireError);
}

// A mapping that names a key twice is refused, wherever the repeat stands and however deep; the
// same key in two different mappings is no repeat. Each record is encoded with "key_b", which is
// then renamed to "key_a" in the bytes.
TEST(Wire, AKeyNamedTwiceInOneMappingIsRefused) {
  struct Case {
    const char* text;
    bool refused;
  };
  const Case cases[] = {
      {R"({"key_a": 1, "key_b": 2})", true},
      {R"({"key_a": 1, "m": [1, 2], "n": null, "key_b": 4})", true},
      {R"({"outer": {"key_a": 1, "key_b": 2}})", true},
      {R"({"key_a": {"key_b": 1}})", false},
  };
  for (const Case& c : cases) {
    std::string bytes = encode_json(json::parse(c.text));
    const auto at = bytes.find("key_b");
    ASSERT_NE(at, std::string::npos);
    // The fifth letter is replaced in place, so the key keeps its length and the rest of the
    // record stays valid; the repeated name is then the only thing to refuse.
    bytes[at + 4] = 'a';
    if (c.refused) {
      EXPECT_THROW(decode_json(bytes), WireError) << c.text;
    } else {
      // This text belongs to the one accepted case above; another accepted case would need its own
      // expected text.
      EXPECT_EQ(json::dumps(decode_json(bytes)), R"({"key_a": {"key_a": 1}})");
    }
  }
}

TEST(Wire, SimulationResultComesBackBitForBit) {
  metrics::SimResult s;
  // Six returns go with the six sizing times and six prices below, and two trades with two
  // intervals and two stop distances.
  s.returns = {0.0, -0.0, kNaN, 1e-300, -kInf, 0.125};
  s.daily.first_day = 19724;
  s.daily.values = {0.01, kNaN};
  s.trades = {0.5, -0.25};
  s.trade_intervals = {{1, 3}, {4, 5}};
  s.trade_sl_distances = std::vector<double>{1.5, 2.5};
  s.sizing_times = {series::kNaT, 1, 2, 3, 4, 5};
  s.sizing_prices = {2000.0, 2000.5, 2001.0, kNaN, 1999.0, 1998.0};
  s.metrics = {{"net_return_pct", kNaN}, {"trades", 2}, {"win_rate_pct", 50.0}, {"sharpe_daily_annualized", nullptr}};
  s.extras = {{"_prop_ok", true}};

  Writer w;
  w.sim(s);
  Reader r(w.bytes());
  const metrics::SimResult back = r.sim();
  r.expect_end();
  Writer again;
  again.sim(back);
  // Encoding the decoded result again compares everything the writer puts out, NaN included. A
  // writer that lost something would lose it both times and still match, so the lines below look
  // at the decoded values themselves.
  EXPECT_EQ(again.bytes(), w.bytes());
  EXPECT_TRUE(std::signbit(back.returns[1]));
  EXPECT_TRUE(std::isnan(back.returns[2]));
  EXPECT_EQ(back.trade_intervals, s.trade_intervals);
  EXPECT_TRUE(identical(back.metrics, s.metrics));

  // Without stop distances the field stays absent.
  s.trade_sl_distances.reset();
  Writer none;
  none.sim(s);
  Reader rn(none.bytes());
  EXPECT_FALSE(rn.sim().trade_sl_distances.has_value());

  // Units lent from the bars travel as the same bytes as units the result holds itself, and come
  // back owned.
  const std::vector<series::Timestamp> bar_times = s.sizing_times;
  // These copies play the part of the bars. They have to stay alive while lent is encoded, since
  // its own units are cleared.
  const std::vector<double> bar_opens = s.sizing_prices;
  metrics::SimResult lent = s;
  // The distances were reset on s above, but the bytes in w were made before that, so they must be
  // put back for the two encodings to match.
  lent.trade_sl_distances = std::vector<double>{1.5, 2.5};
  lent.sizing_times.clear();
  lent.sizing_prices.clear();
  lent.lent_times = bar_times;
  lent.lent_prices = bar_opens;
  Writer lent_writer;
  lent_writer.sim(lent);
  EXPECT_EQ(lent_writer.bytes(), w.bytes());
  Reader rl(lent_writer.bytes());
  const metrics::SimResult owned = rl.sim();
  EXPECT_EQ(owned.sizing_times, bar_times);
  EXPECT_TRUE(owned.lent_times.empty());
}

TEST(Wire, RecordsOfTheRunComeBackWhole) {
  // The timeframe and the spread column are left absent on purpose, next to optional fields that
  // are set, so both forms cross.
  DatasetInfo info{.name = "a1b2c3d4e5_XAUUSD_M1.csv", .source = "upload", .rows = 1000, .start = "2024-01-02 00:00:00",
                   .end = "2024-01-03 00:00:00", .timeframe = std::nullopt, .symbols = {"XAUUSD", "EUR/USD"},
                   .volume_column = "volume", .volume_type = "tick", .spread_column = std::nullopt,
                   .spread_unit = "points", .inferred_point_size = 0.01, .point_size_source = "inferred",
                   .duplicates_removed = 3, .invalid_rows_removed = 0, .missing_ohlc_cells = 1,
                   .median_gap_seconds = 60.0, .gaps_over_3x_median = 7, .timezone = "naive", .sha256 = "ab"};
  SearchConfig cfg;
  cfg.is_fraction = 0.55;
  cfg.point_size = 0.01;
  cfg.min_is_trades = 30;
  cfg.is_prop_rules = Json{{"max_daily_loss_pct", 5.0}};
  cfg.trailing_stop = true;
  cfg.no_grid = false;
  cfg.max_is_trades = 400;
  cfg.mc_seed = -7;
  cfg.candidate_space = Json{{"preset", "custom"}, {"families", {"a", "b"}}};
  cfg.exit_mode = "fixed_sl_tp";
  cfg.exit_unit_size = 0.1;
  cfg.take_profit_points = kNaN;
  cfg.swap_free = true;
  cfg.sizing_mode = "risk_percent";
  cfg.session_filter = "london";
  cfg.data_timezone = "Europe/London";
  cfg.skip_monday_open = true;
  cfg.friday_flat_hour = 20;

  TickTable ticks;
  series::Column t{.name = "datetime", .kind = series::ColumnKind::Time};
  // Each of the three columns carries one missing entry in the way of its kind: kNaT for a time,
  // NaN for a real, and for text a mark in text_missing beside an empty string.
  t.times = {1, 2, series::kNaT};
  series::Column bid{.name = "bid", .kind = series::ColumnKind::Real};
  bid.reals = {1.5, kNaN, 2.5};
  series::Column flags{.name = "flags", .kind = series::ColumnKind::Text};
  flags.texts = {"a", "", "c"};
  flags.text_missing = {0, 1, 0};
  ticks.table.columns = {t, bid, flags};
  ticks.table.rows = 3;

  Writer w;
  w.dataset_info(info);
  w.search_config(cfg);
  w.tick_table(ticks);
  // All three records share one buffer, so they must be read in the order they were written;
  // expect_end passes only if each reader method took exactly what its writer put in.
  Reader r(w.bytes());
  EXPECT_EQ(r.dataset_info(), info);
  const SearchConfig back = r.search_config();
  const TickTable back_ticks = r.tick_table();
  r.expect_end();
  // The printed form is compared because take_profit_points is NaN and would not equal itself; the
  // NaN is checked on its own below.
  EXPECT_EQ(json::dumps(to_json(back)), json::dumps(to_json(cfg)));
  ASSERT_FALSE(back.is_prop_rules.is_null());
  EXPECT_TRUE(identical(back.is_prop_rules, cfg.is_prop_rules));
  EXPECT_TRUE(std::isnan(*back.take_profit_points));
  ASSERT_EQ(back_ticks.table.columns.size(), 3u);
  EXPECT_EQ(back_ticks.table.columns[0].times, t.times);
  EXPECT_EQ(back_ticks.table.columns[2].texts.strings(), flags.texts.strings());
  EXPECT_EQ(back_ticks.table.columns[2].text_missing, flags.text_missing);
  EXPECT_EQ(back_ticks.size(), 3u);

  // Every field of the table crosses, each with a value other than its default.
  const SearchConfig changed = torvik::testing::every_field_changed();
  Writer cw;
  cw.search_config(changed);
  Reader cr(cw.bytes());
  const SearchConfig changed_back = cr.search_config();
  cr.expect_end();
  // The loop follows the field table, so a field added there is checked here without a change to
  // this test.
  for (const SearchConfigField& f : kSearchConfigFields) {
    EXPECT_TRUE(identical(field_value(changed_back, f), field_value(changed, f))) << f.name;
  }

  // No prop rules stays no prop rules (not an empty mapping).
  SearchConfig plain;
  Writer pw;
  pw.search_config(plain);
  Reader pr(pw.bytes());
  EXPECT_TRUE(pr.search_config().is_prop_rules.is_null());
}

TEST(Wire, OutOfSampleRecordKeepsTheSimulationOrTheError) {
  // A failed run holds an error and no simulation; the decoder must not turn the absent simulation
  // into an empty one.
  search::OosRecord failed{std::nullopt, "DataValidationError: no bars", std::nullopt};
  const auto back = decode_oos_record(encode_oos_record(failed));
  EXPECT_FALSE(back.sim.has_value());
  EXPECT_EQ(back.error, failed.error);
  search::OosRecord ok;
  ok.sim = metrics::SimResult{};
  ok.sim->returns = {0.5};
  EXPECT_EQ(decode_oos_record(encode_oos_record(ok)).sim->returns, ok.sim->returns);
  EXPECT_FALSE(decode_oos_record(encode_oos_record(ok)).returns.has_value());

  search::OosRecord packed;
  packed.sim = metrics::SimResult{};
  packed.returns = search::pack_returns(std::vector<double>{0.0, -0.0, 0.25, 0.0, 0.0, 1.5, 0.0});
  const auto back_packed = decode_oos_record(encode_oos_record(packed));
  ASSERT_TRUE(back_packed.returns.has_value());
  // The size has to be the seven units that were packed, since it is carried apart from the
  // stretches and says how long the unpacked series is.
  EXPECT_EQ(back_packed.returns->size, 7u);
  EXPECT_EQ(back_packed.returns->run_starts, packed.returns->run_starts);
  EXPECT_EQ(back_packed.returns->run_ends, packed.returns->run_ends);
  EXPECT_EQ(back_packed.returns->values, packed.returns->values);
}

// Unpacking writes each stretch into `size` units: a record whose stretches do not fit is refused
// before anything reads it.
TEST(Wire, PackedReturnsThatDoNotFitAreRefused) {
  struct Case {
    const char* what;
    search::PackedReturns packed;
    const char* message;
  };
  // Each record is built as size, starts, ends and values, and apart from its one fault the
  // numbers agree where they can. In "overlapping", [0, 2) and [1, 3) need 2 + 2 = 4 units and
  // four values are given, so only the overlap can be refused. In "too few values", [0, 3) fits in
  // 8 units but needs three values and has two.
  const Case cases[] = {
      {"past the end", {4, {2}, {6}, {1, 2, 3, 4}}, "stretch 0 [2, 6) does not fit 4 units"},
      {"backwards", {8, {5}, {3}, {}}, "stretch 0 [5, 3) does not fit 8 units"},
      {"overlapping", {8, {0, 1}, {2, 3}, {1, 2, 3, 4}}, "stretch 1 [1, 3) does not fit 8 units"},
      {"too few values", {8, {0}, {3}, {1, 2}}, "2 values for 3 units of stretches"},
      {"unpaired", {8, {0, 4}, {3}, {1, 2, 3}}, "stretch starts and ends differ in number"},
  };
  for (const Case& c : cases) {
    Writer w;
    w.packed_returns(c.packed);
    Reader r(w.bytes());
    // The exception is caught by hand because its message matters too: it shows that the record
    // was refused for the intended reason and not by some other check.
    try {
      r.packed_returns();
      ADD_FAILURE() << c.what << ": accepted";
    } catch (const WireError& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << c.what << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace torvik::workers
