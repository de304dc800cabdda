/*
 * Turns records into flat bytes and back. Apart from JSON values, which carry tags and keys, a
 * record holds no field names or types, so each Reader method must take the fields in exactly the
 * order and width in which its Writer counterpart put them. Variable parts are preceded by a
 * count, and optional ones by a flag byte. The Reader moves a single position forward and throws
 * WireError when a length runs past the bytes left; after such a throw the position may be
 * mid-record, so the record should be dropped.
 */
#include "engine/workers/wire.hpp"

#include "engine/records/search_config_fields.hpp"

#include <algorithm>
#include <limits>
#include <type_traits>
#include <variant>

namespace torvik::workers {

namespace {

// These numbers are the bytes on the wire, so json and json_at_depth must agree on them. True and
// false have tags of their own and need no further byte.
enum Tag : std::uint8_t {
  kNull = 0,
  kFalse = 1,
  kTrue = 2,
  kInt = 3,
  kUnsigned = 4,
  kReal = 5,
  kText = 6,
  kList = 7,
  kMapping = 8,
};

// Nesting deeper than this is refused on reading: our records are a few levels deep, and a
// bound keeps corrupt bytes from exhausting the stack.
constexpr int kMaxDepth = 200;

}  // namespace

// ---- writing -------------------------------------------------------------------------------

void Writer::text(std::string_view s) {
  // The length goes first and no terminator is written, so text may contain zero bytes.
  u64(s.size());
  raw(s.data(), s.size());
}

// Writes a tag, then the payload, and calls itself for nested values. The list [true, null] takes
// 11 bytes: one for the list tag, eight for the count 2, and one tag for each item.
void Writer::json(const json::Json& v) {
  using T = json::Json::value_t;
  switch (v.type()) {
    case T::null: u8(kNull); return;
    case T::boolean: u8(v.get<bool>() ? kTrue : kFalse); return;
    case T::number_integer: u8(kInt); i64(v.get<std::int64_t>()); return;
    case T::number_unsigned: u8(kUnsigned); u64(v.get<std::uint64_t>()); return;
    case T::number_float: u8(kReal); f64(v.get<double>()); return;
    case T::string: u8(kText); text(v.get_ref<const std::string&>()); return;
    case T::array:
      u8(kList);
      u64(v.size());
      for (const auto& item : v) json(item);
      return;
    case T::object:
      u8(kMapping);
      u64(v.size());
      for (auto it = v.begin(); it != v.end(); ++it) {
        // A key is always text, so it goes without a tag; the reader calls text() for it directly.
        text(it.key());
        json(it.value());
      }
      return;
    // The throw can come in the middle of a nested value, and what was written before it stays in
    // the buffer, so the writer's bytes are then no complete record.
    default:
      throw WireError("a binary or discarded JSON value cannot be sent to a worker");
  }
}

void Writer::optional_text(const std::optional<std::string>& s) {
  // An absent value costs the flag byte alone, while a present but empty string takes nine bytes,
  // so the two stay distinct.
  boolean(s.has_value());
  if (s) text(*s);
}
void Writer::optional_real(const std::optional<double>& v) {
  boolean(v.has_value());
  if (v) f64(*v);
}
void Writer::optional_integer(const std::optional<std::int64_t>& v) {
  boolean(v.has_value());
  if (v) i64(*v);
}

// Nothing here is tagged, so a field added, dropped or moved needs the same change in
// Reader::dataset_info.
void Writer::dataset_info(const DatasetInfo& i) {
  text(i.name);
  text(i.source);
  i64(i.rows);
  text(i.start);
  text(i.end);
  optional_text(i.timeframe);
  u64(i.symbols.size());
  for (const auto& s : i.symbols) text(s);
  optional_text(i.volume_column);
  text(i.volume_type);
  optional_text(i.spread_column);
  text(i.spread_unit);
  f64(i.inferred_point_size);
  text(i.point_size_source);
  i64(i.duplicates_removed);
  i64(i.invalid_rows_removed);
  i64(i.missing_ohlc_cells);
  optional_real(i.median_gap_seconds);
  i64(i.gaps_over_3x_median);
  text(i.timezone);
  text(i.sha256);
}

// Every field of the table (engine/records/search_config_fields.hpp), in its order: a field
// added to SearchConfig reaches the workers with its row.
void Writer::search_config(const SearchConfig& c) {
  for (const SearchConfigField& field : kSearchConfigFields) {
    // Each row holds a pointer to a member, and its type picks the encoding at compile time.
    // Reader::search_config has the same chain of types, and both must treat a type alike.
    std::visit(
        [&]<class T>(T SearchConfig::*member) {
          const T& v = c.*member;
          if constexpr (std::is_same_v<T, double>) {
            f64(v);
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            optional_real(v);
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            i64(v);
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            optional_integer(v);
          } else if constexpr (std::is_same_v<T, bool>) {
            boolean(v);
          } else if constexpr (std::is_same_v<T, std::string>) {
            text(v);
          } else {
            // Any type not named above is handled as a JSON value. Null is sent as a single zero
            // flag, without a tag.
            boolean(!v.is_null());
            if (!v.is_null()) json(v);
          }
        },
        field.member);
  }
}

void Writer::sim(const metrics::SimResult& s) {
  array(s.returns);
  i64(s.daily.first_day);
  array(s.daily.values);
  array(s.trades);
  array(s.trade_intervals);
  // The flag keeps a result without stop distances apart from one whose list is empty.
  boolean(s.trade_sl_distances.has_value());
  if (s.trade_sl_distances) array(*s.trade_sl_distances);
  // These two come from accessors, and Reader::sim stores them in sizing_times and sizing_prices.
  array(s.unit_times());
  array(s.unit_prices());
  json(s.metrics);
  json(s.extras);
}

void Writer::packed_returns(const search::PackedReturns& p) {
  u64(p.size);
  array(p.run_starts);
  array(p.run_ends);
  array(p.values);
}

void Writer::tick_table(const TickTable& ticks) {
  const auto& t = ticks.table;
  u64(t.rows);
  u64(t.columns.size());
  for (const auto& c : t.columns) {
    text(c.name);
    u8(static_cast<std::uint8_t>(c.kind));
    // All the arrays are written whatever the kind of the column; an empty one costs only its
    // eight-byte count, and the reader needs no case for each kind.
    array(c.integers);
    array(c.reals);
    u64(c.texts.size());
    for (const auto& s : c.texts) text(s);
    array(c.text_missing);
    array(c.times);
  }
}

// ---- reading -------------------------------------------------------------------------------

void Reader::need(std::size_t n) const {
  // Comparing with the bytes left, rather than adding n to the position, keeps a huge corrupt
  // length from overflowing past the check.
  if (n > remaining()) {
    throw WireError("truncated record: " + std::to_string(n) + " bytes needed at offset " +
                    std::to_string(pos_) + ", " + std::to_string(remaining()) + " left");
  }
}

void Reader::expect_end() const {
  if (remaining() != 0) throw WireError(std::to_string(remaining()) + " unread bytes after the record");
}

std::uint8_t Reader::u8() {
  need(1);
  return static_cast<std::uint8_t>(in_[pos_++]);
}

bool Reader::boolean() {
  const auto b = u8();
  // Being strict here also helps to catch a reader that has lost step with the writer, since most
  // byte values are refused as flags.
  if (b > 1) throw WireError("flag byte " + std::to_string(b) + " is neither 0 nor 1");
  return b == 1;
}

std::string Reader::text() {
  const std::uint64_t n = u64();
  // The length is checked before the copy, so a corrupt one throws instead of yielding a shortened
  // string.
  need(n);
  std::string s(in_.substr(pos_, n));
  pos_ += n;
  return s;
}

json::Json Reader::json() { return json_at_depth(0); }

json::Json Reader::json_at_depth(int depth) {
  // The outermost value is at depth 0, so depth 200 is still read and depth 201 is refused, before
  // its tag is taken.
  if (depth > kMaxDepth) throw WireError("value nested deeper than " + std::to_string(kMaxDepth) + " levels");
  const auto tag = u8();
  switch (tag) {
    case kNull: return json::Json(nullptr);
    case kFalse: return json::Json(false);
    case kTrue: return json::Json(true);
    case kInt: return json::Json(i64());
    case kUnsigned: return json::Json(u64());
    case kReal: return json::Json(f64());
    case kText: return json::Json(text());
    case kList: {
      const std::uint64_t n = u64();
      // Every item takes at least its tag byte, so a count above the bytes left cannot be genuine
      // and is refused before any item is read.
      if (n > remaining()) throw WireError("list of " + std::to_string(n) + " items runs past the end");
      json::Json list = json::Json::array();
      for (std::uint64_t k = 0; k < n; ++k) list.push_back(json_at_depth(depth + 1));
      return list;
    }
    case kMapping: {
      const std::uint64_t n = u64();
      if (n > remaining()) throw WireError("mapping of " + std::to_string(n) + " keys runs past the end");
      // Keys are appended as they come and checked for repeats once at the end: the mapping's
      // own lookup walks its keys, which made a record of many keys quadratic to read.
      json::Json map = json::Json::object();
      auto& items = map.get_ref<json::Json::object_t&>();
      // The count was bounded by the bytes left just above, which also bounds this reservation.
      items.reserve(static_cast<std::size_t>(n));
      for (std::uint64_t k = 0; k < n; ++k) {
        // Key and value are read in separate statements because the order in which call arguments
        // are evaluated is not fixed, and the key comes first in the bytes.
        std::string key = text();
        json::Json value = json_at_depth(depth + 1);
        items.emplace_back(std::move(key), std::move(value));
      }
      if (items.size() > 1) {
        std::vector<std::string_view> keys;
        keys.reserve(items.size());
        // The views point into the keys held by the mapping, so items must not change while they
        // are in use.
        for (const auto& item : items) keys.push_back(item.first);
        // Sorting brings equal keys together, so comparing neighbours is enough: b, a, b becomes
        // a, b, b. Only the views are sorted, and the mapping keeps the order it was sent in.
        std::sort(keys.begin(), keys.end());
        if (const auto twin = std::adjacent_find(keys.begin(), keys.end()); twin != keys.end()) {
          throw WireError("key \"" + std::string(*twin) + "\" appears twice in a mapping");
        }
      }
      return map;
    }
    default:
      // The tag has already been consumed, so its own offset is one back.
      throw WireError("unknown value tag " + std::to_string(tag) + " at offset " + std::to_string(pos_ - 1));
  }
}

std::optional<std::string> Reader::optional_text() {
  if (!boolean()) return std::nullopt;
  return text();
}
std::optional<double> Reader::optional_real() {
  if (!boolean()) return std::nullopt;
  return f64();
}
std::optional<std::int64_t> Reader::optional_integer() {
  if (!boolean()) return std::nullopt;
  return i64();
}

DatasetInfo Reader::dataset_info() {
  DatasetInfo i{};
  i.name = text();
  i.source = text();
  i.rows = i64();
  i.start = text();
  i.end = text();
  i.timeframe = optional_text();
  const std::uint64_t n = u64();
  // Each symbol takes at least the eight bytes of its length, so a count above the bytes left is
  // certainly wrong.
  if (n > remaining()) throw WireError("symbol list of " + std::to_string(n) + " items runs past the end");
  for (std::uint64_t k = 0; k < n; ++k) i.symbols.push_back(text());
  i.volume_column = optional_text();
  i.volume_type = text();
  i.spread_column = optional_text();
  i.spread_unit = text();
  i.inferred_point_size = f64();
  i.point_size_source = text();
  i.duplicates_removed = i64();
  i.invalid_rows_removed = i64();
  i.missing_ohlc_cells = i64();
  i.median_gap_seconds = optional_real();
  i.gaps_over_3x_median = i64();
  i.timezone = text();
  i.sha256 = text();
  return i;
}

SearchConfig Reader::search_config() {
  SearchConfig c;
  // Walks the same table as the writer, which is what keeps the untagged fields in step.
  for (const SearchConfigField& field : kSearchConfigFields) {
    std::visit(
        [&]<class T>(T SearchConfig::*member) {
          T& v = c.*member;
          if constexpr (std::is_same_v<T, double>) {
            v = f64();
          } else if constexpr (std::is_same_v<T, std::optional<double>>) {
            v = optional_real();
          } else if constexpr (std::is_same_v<T, std::int64_t>) {
            v = i64();
          } else if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) {
            v = optional_integer();
          } else if constexpr (std::is_same_v<T, bool>) {
            v = boolean();
          } else if constexpr (std::is_same_v<T, std::string>) {
            v = text();
          } else {
            // A zero flag gives back a null value; no tag follows it.
            v = boolean() ? json() : json::Json();
          }
        },
        field.member);
  }
  return c;
}

metrics::SimResult Reader::sim() {
  metrics::SimResult s;
  s.returns = array<double>();
  s.daily.first_day = i64();
  s.daily.values = array<double>();
  s.trades = array<double>();
  s.trade_intervals = array<metrics::TradeInterval>();
  // With a zero flag the field stays unset, and the next bytes already belong to the sizing times.
  if (boolean()) s.trade_sl_distances = array<double>();
  s.sizing_times = array<Timestamp>();
  s.sizing_prices = array<double>();
  s.metrics = json();
  s.extras = json();
  return s;
}

search::PackedReturns Reader::packed_returns() {
  search::PackedReturns p;
  p.size = u64();
  p.run_starts = array<std::size_t>();
  p.run_ends = array<std::size_t>();
  p.values = array<double>();
  // Unpacking writes every stretch into `size` units: each must lie inside, in order, and the
  // values must fill the stretches exactly.
  std::size_t filled = 0;
  std::size_t previous_end = 0;
  // Must come before the loop, which indexes both arrays by the same k.
  if (p.run_ends.size() != p.run_starts.size()) throw WireError("packed returns: stretch starts and ends differ in number");
  for (std::size_t k = 0; k < p.run_starts.size(); ++k) {
    // Stretches may touch or be empty but not overlap or run backwards. With 10 units, [2, 4) and
    // [6, 9) pass and need 2 + 3 = 5 values; a second stretch starting at 3 would be refused. The
    // test also ensures that the subtraction below cannot wrap.
    if (p.run_starts[k] < previous_end || p.run_ends[k] < p.run_starts[k] || p.run_ends[k] > p.size) {
      throw WireError("packed returns: stretch " + std::to_string(k) + " [" + std::to_string(p.run_starts[k]) + ", " +
                      std::to_string(p.run_ends[k]) + ") does not fit " + std::to_string(p.size) + " units");
    }
    filled += p.run_ends[k] - p.run_starts[k];
    previous_end = p.run_ends[k];
  }
  if (filled != p.values.size()) {
    throw WireError("packed returns: " + std::to_string(p.values.size()) + " values for " + std::to_string(filled) +
                    " units of stretches");
  }
  return p;
}

TickTable Reader::tick_table() {
  TickTable ticks;
  auto& t = ticks.table;
  t.rows = u64();
  const std::uint64_t n = u64();
  if (n > remaining()) throw WireError("tick table of " + std::to_string(n) + " columns runs past the end");
  for (std::uint64_t k = 0; k < n; ++k) {
    series::Column c;
    c.name = text();
    const auto kind = u8();
    // The check takes Time as the highest kind, so a kind placed after it in the enum would be
    // refused until this line changes.
    if (kind > static_cast<std::uint8_t>(series::ColumnKind::Time)) {
      throw WireError("unknown column kind " + std::to_string(kind) + " of tick column \"" + c.name + "\"");
    }
    c.kind = static_cast<series::ColumnKind>(kind);
    c.integers = array<std::int64_t>();
    c.reals = array<double>();
    const std::uint64_t texts = u64();
    // Each text needs eight bytes for its length even when empty, so this bound cannot reject a
    // genuine column, and it limits the reservation that follows.
    if (texts > remaining()) throw WireError("text column of " + std::to_string(texts) + " rows runs past the end");
    c.texts.reserve(texts, 0);
    for (std::uint64_t r = 0; r < texts; ++r) c.texts.push_back(text());
    c.text_missing = array<std::uint8_t>();
    c.times = array<Timestamp>();
    t.columns.push_back(std::move(c));
  }
  return ticks;
}

std::string encode_json(const json::Json& value) {
  Writer w;
  w.json(value);
  // Moves the buffer out instead of copying it, which leaves the writer spent.
  return w.take();
}

json::Json decode_json(std::string_view bytes) {
  Reader r(bytes);
  auto v = r.json();
  // The bytes must hold exactly one value; anything left over throws, even though the value itself
  // was read correctly.
  r.expect_end();
  return v;
}

}  // namespace torvik::workers
