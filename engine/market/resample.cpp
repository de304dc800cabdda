/*
 * Groups one-minute rows into longer buckets in a single pass. resample_ohlc checks the timeframe
 * and the columns, views the columns as spans, sorts a copy only when the times are out of order,
 * and hands the spans to aggregate. aggregate depends on ascending times, because it takes the
 * rows of a bucket as one contiguous run. The minimum bar count is tested last, on the bars that
 * were kept.
 */
#include "engine/market/resample.hpp"

#include "engine/market/bar_loader.hpp"
#include "engine/errors/errors.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <string>

namespace torvik::market {

namespace {

using series::kNaN;
using series::Series;
using series::Timestamp;
using series::Times;

// A required column is absent when the table's column list does not name it, or when its values do
// not cover the rows (a table built in code without a column list counts its columns as present).
bool has_required_columns(const BarTable& frame) {
  const std::size_t n = frame.datetime.size();
  const std::array<const Series*, 4> prices = {&frame.open, &frame.high, &frame.low, &frame.close};
  for (const auto* p : prices) {
    if (p->size() != n) return false;
  }
  if (frame.column_order.empty()) return true;
  for (const char* name : {"datetime", "open", "high", "low", "close"}) {
    if (!frame.has_column(name)) return false;
  }
  return true;
}

// Rounds down for negative times as well, where integer division cuts toward zero: with length 5,
// -7 / 5 gives -1, the remainder lowers it to -2, and the result is -10.
Timestamp floor_to(Timestamp t, Timestamp length) {
  Timestamp q = t / length;
  if (t % length != 0 && t < 0) --q;
  return q * length;
}

// The input columns the resampler reads, in ascending time order.
struct MinuteColumns {
  std::span<const Timestamp> time;
  // volume and spread are empty spans when the table has no usable column, so they may be indexed
  // only after has_volume or has_spread was tested.
  std::span<const double> open, high, low, close, volume, spread;
};

// Owns the reordered columns. It must stay alive while aggregate runs, since aggregate gets only
// spans into it.
struct SortedCopy {
  Times time;
  Series open, high, low, close, volume, spread;
};

SortedCopy sorted_copy(const MinuteColumns& in) {
  // One order is computed from the times and applied to each column, so the values of a row stay
  // together.
  auto order = series::stable_order(in.time);
  auto pick = [&](std::span<const double> c) { return c.empty() ? Series{} : series::take<double>(c, order); };
  return {series::take<Timestamp>(in.time, order), pick(in.open), pick(in.high), pick(in.low), pick(in.close),
          pick(in.volume), pick(in.spread)};
}

BarTable aggregate(const MinuteColumns& in, bool has_volume, bool has_spread, int minutes) {
  const Timestamp length = minutes * series::kNanosPerMinute;
  const auto complete = static_cast<std::size_t>(minutes);
  const std::size_t n = in.time.size();
  BarTable out;
  // A kept bar uses up `complete` rows, so n / complete is the upper bound: 1000 rows give at most
  // 66 M15 bars.
  const std::size_t capacity = n / complete + 1;
  out.datetime.reserve(capacity);
  for (auto* s : {&out.open, &out.high, &out.low, &out.close}) s->reserve(capacity);
  if (has_volume) out.volume.emplace().reserve(capacity);
  if (has_spread) out.spread.emplace().reserve(capacity);

  // Missing times, and times outside the readable range, sort to the ends and join no bucket:
  // every bucket start and end then stays inside the clock.
  std::size_t i = 0;
  while (i < n && !series::in_time_range(in.time[i])) ++i;
  // When no time is in range, i reaches n, stop equals i, and the result has no bars.
  std::size_t stop = n;
  while (stop > i && !series::in_time_range(in.time[stop - 1])) --stop;
  while (i < stop) {
    // The bucket follows the grid and not the first row: M5 data starting at 10:02 opens the 10:00
    // bucket, finds three rows (10:02 to 10:04) and drops it.
    const Timestamp start = floor_to(in.time[i], length);
    const Timestamp end = start + length;
    std::size_t j = i;
    // Volume starts at 0, so a bucket whose volumes are all missing sums to 0; a spread that is
    // missing throughout stays NaN.
    double open = kNaN, high = kNaN, low = kNaN, close = kNaN, volume = 0.0, spread = kNaN;
    for (; j < stop && in.time[j] < end; ++j) {
      if (std::isnan(open)) open = in.open[j];
      // Comparisons with NaN are false, so the negated form lets the first present value replace
      // the initial NaN; a plain ">" would never do so.
      if (!std::isnan(in.high[j]) && !(in.high[j] <= high)) high = in.high[j];
      if (!std::isnan(in.low[j]) && !(in.low[j] >= low)) low = in.low[j];
      if (!std::isnan(in.close[j])) close = in.close[j];
      if (has_volume && !std::isnan(in.volume[j])) volume += in.volume[j];
      if (has_spread && !std::isnan(in.spread[j])) spread = in.spread[j];
    }
    // Rows are counted before prices are looked at: an M5 bucket with four or six rows is dropped.
    // With five rows, a price missing in one row does no harm as long as another row supplies it.
    const bool kept = j - i == complete && !std::isnan(open) && !std::isnan(high) && !std::isnan(low) &&
                      !std::isnan(close);
    if (kept) {
      out.datetime.push_back(start);
      out.open.push_back(open);
      out.high.push_back(high);
      out.low.push_back(low);
      out.close.push_back(close);
      if (has_volume) out.volume->push_back(volume);
      if (has_spread) out.spread->push_back(spread);
    }
    // Row i itself lies inside its bucket, so j is at least i + 1 and the loop always advances.
    i = j;
  }
  out.column_order = {"datetime", "open", "high", "low", "close"};
  if (has_volume) out.column_order.push_back("volume");
  if (has_spread) out.column_order.push_back("spread");
  return out;
}

}  // namespace

std::optional<int> timeframe_minutes(std::string_view timeframe) {
  static constexpr std::array<std::pair<std::string_view, int>, 6> kCodes = {
      {{"M1", 1}, {"M5", 5}, {"M15", 15}, {"M30", 30}, {"H1", 60}, {"H4", 240}}};
  for (const auto& [code, minutes] : kCodes) {
    if (code == timeframe) return minutes;
  }
  return std::nullopt;
}

BarTable resample_ohlc(const BarTable& frame, std::string_view timeframe) {
  const auto minutes = timeframe_minutes(timeframe);
  if (!minutes) throw DataValidationError("Strategy timeframe must be M1, M5, M15, M30, H1 or H4");
  if (*minutes == 1) return frame;
  if (!has_required_columns(frame)) throw DataValidationError("M1 aggregation requires timestamp and OHLC fields");

  // A volume or spread column of another length than the table counts as absent, which keeps the
  // row index in aggregate within bounds.
  const bool has_volume = frame.volume.has_value() && frame.volume->size() == frame.size();
  const bool has_spread = frame.spread.has_value() && frame.spread->size() == frame.size();
  MinuteColumns in{frame.datetime, frame.open, frame.high, frame.low, frame.close, {}, {}};
  if (has_volume) in.volume = *frame.volume;
  if (has_spread) in.spread = *frame.spread;

  BarTable out;
  if (std::is_sorted(in.time.begin(), in.time.end())) {
    out = aggregate(in, has_volume, has_spread, *minutes);
  } else {
    const SortedCopy sorted = sorted_copy(in);
    out = aggregate({sorted.time, sorted.open, sorted.high, sorted.low, sorted.close, sorted.volume, sorted.spread},
                    has_volume, has_spread, *minutes);
  }
  // Dropped buckets do not count: 300 H4 bars take 300 * 240 = 72000 one-minute rows in complete
  // buckets.
  if (out.size() < kMinBars) {
    throw DataValidationError("M1 history produces only " + std::to_string(out.size()) + " valid " +
                              std::string(timeframe) + " bars; at least 300 are required");
  }
  return out;
}

}  // namespace torvik::market
