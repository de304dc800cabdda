/*
 * Simulates a seeded market minute by minute and delivers the bars as a table, as text or as a
 * file. generate_points does the whole simulation in integers; the public functions only convert
 * its columns, so equal options give the same bars in each form. Prices are thousandths of a point
 * inside the walk, whole points in PointBars, and become decimals only at the end, by division for
 * the table and by digit splitting in TextWriter for text.
 */
#include "tests/support/price_generator.hpp"

#include <algorithm>
#include <array>
#include <charconv>
#include <fstream>
#include <random>
#include <stdexcept>
#include <vector>

namespace torvik::testing {

namespace {

using series::kNanosPerDay;
using series::kNanosPerMinute;
using series::Timestamp;

// Bars in whole points, before they become prices or text.
struct PointBars {
  std::vector<Timestamp> time;
  // Row i of each column belongs to time[i], so the columns must grow together.
  std::vector<std::int64_t> open, high, low, close, tick_volume, spread;
};

// Activity of each hour of the day in per mille: quiet Asian hours, busy London and New York overlap.
constexpr std::array<std::int64_t, 24> kHourActivity = {600,  600,  600,  600,  600,  600,  650,  800,
                                                        1000, 1000, 1000, 1000, 1100, 1500, 1500, 1500,
                                                        1500, 1000, 1000, 1000, 650,  650,  650,  650};

// Rounds toward negative infinity where plain division rounds toward zero: -1 / 7 gives 0,
// floor_div(-1, 7) gives -1. Times before 1970 thus land on the right day.
std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// All randomness comes from this one generator in call order, so adding, dropping or moving a draw
// changes the later bars of a given seed.
class Walk {
 public:
  explicit Walk(std::uint64_t seed) : gen_(seed) {}
  // Uniform integer in [0, n); the tiny modulo bias does not matter for test data.
  std::int64_t below(std::int64_t n) { return static_cast<std::int64_t>(gen_() % static_cast<std::uint64_t>(n)); }
  // A bell-shaped step with standard deviation `sigma` (sum of three uniforms).
  std::int64_t step(std::int64_t sigma) {
    if (sigma <= 0) return 0;
    // Each uniform covers 0 to 2 * sigma with mean sigma, so subtracting 3 * sigma centres the sum
    // on 0 and bounds it to plus or minus 3 * sigma.
    return below(2 * sigma + 1) + below(2 * sigma + 1) + below(2 * sigma + 1) - 3 * sigma;
  }
  std::uint64_t bits53() { return gen_() >> 11; }

 private:
  std::mt19937_64 gen_;
};

PointBars generate_points(const PriceGeneratorOptions& o) {
  if (o.rows == 0) return {};
  Walk walk(o.seed);
  PointBars bars;
  for (auto* v : {&bars.open, &bars.high, &bars.low, &bars.close, &bars.tick_volume, &bars.spread}) v->reserve(o.rows);
  bars.time.reserve(o.rows);

  // The rate becomes a threshold for 53-bit draws: 0.25 gives 2^51, and a quarter of the draws lie
  // below it.
  const auto skip_threshold = static_cast<std::uint64_t>(std::clamp(o.missing_minute_rate, 0.0, 1.0) * 0x1p53);
  constexpr std::int64_t kMilli = 1000;
  // The finer unit keeps fractions of a point from one tick to the next, which rounding to points
  // would lose.
  std::int64_t price = o.start_points * kMilli;  // in thousandths of a point
  std::int64_t regime = 1000;                    // volatility regime, per mille
  Timestamp last_open_minute = series::kNaT;
  std::int64_t session_minute = 0;

  // The loop counts bars written, not minutes passed, so closed and skipped minutes lengthen the
  // time span rather than shorten the result.
  for (Timestamp t = o.start; bars.time.size() < o.rows; t += kNanosPerMinute) {
    const std::int64_t day = floor_div(t, kNanosPerDay);
    const std::int64_t minute_of_day = (t - day * kNanosPerDay) / kNanosPerMinute;
    // The second modulo lifts negative remainders: day -5 gives -2, then 5, a Saturday. Day 19724
    // (2024-01-02) gives 1, a Tuesday.
    const std::int64_t weekday = ((day + 3) % 7 + 7) % 7;  // 1970-01-01 was a Thursday; Monday is 0
    const bool open = (!o.weekends_closed || weekday < 5) && minute_of_day >= o.daily_break_minutes;
    if (!open) continue;

    const std::int64_t activity = kHourActivity[static_cast<std::size_t>(minute_of_day / 60)];
    // Noise of -20 to 20 moves the regime, and a weak pull draws it back to 1000. Integer division
    // makes the pull zero within 500 of the centre; at 2000 it is -2.
    regime = std::clamp<std::int64_t>(regime + (1000 - regime) / 500 + walk.below(41) - 20, 400, 2500);
    // With a typical move of 30, activity 600 and regime 1000 this gives 9000, or 9 points per
    // tick; four independent ticks add up to about 18 points a minute.
    const std::int64_t sigma = o.typical_move_points * activity * regime / 2000;  // milli-points per tick

    const bool after_break = last_open_minute == series::kNaT || t - last_open_minute > kNanosPerMinute;
    session_minute = after_break ? 0 : session_minute + 1;
    // Set before the minute can be dropped as missing, so a missing bar does not count as a market
    // break.
    last_open_minute = t;
    if (after_break) {
      // The first minute after a break opens with one larger jump. Within a session, one minute in
      // four on average opens a point away from the last close.
      price += walk.step(4 * sigma);
    } else if (walk.below(4) == 0) {
      price += (walk.below(2) == 0 ? -1 : 1) * kMilli;
    }
    price = std::max(price, kMilli);
    // Rounds half up, which works because price is kept at one point or more: 205000499 gives
    // 205000 and 205000500 gives 205001.
    auto to_points = [&](std::int64_t milli) { return (milli + kMilli / 2) / kMilli; };
    std::int64_t open_points = to_points(price), high = open_points, low = open_points;
    for (int tick = 0; tick < 4; ++tick) {
      price = std::max(price + walk.step(sigma), kMilli);
      high = std::max(high, to_points(price));
      low = std::min(low, to_points(price));
    }
    const std::int64_t close = to_points(price);
    // Activity and regime of 1000 give 61 to 100 ticks.
    const std::int64_t volume = 1 + activity * regime * 60 / 1'000'000 + walk.below(40);
    // With a base of 18, a quiet minute costs 21 to 27 points, and 39 to 45 in the first 30
    // minutes of a session.
    const std::int64_t spread = o.base_spread_points + walk.below(7) + (session_minute < 30 ? o.base_spread_points : 0) +
                                (activity < 1000 ? 3 : 0);

    // A quiet minute without quotes: the walk moved on but no bar is written.
    if (skip_threshold > 0 && walk.bits53() < skip_threshold) continue;
    bars.time.push_back(t);
    bars.open.push_back(open_points);
    bars.high.push_back(high);
    bars.low.push_back(low);
    bars.close.push_back(close);
    bars.tick_volume.push_back(volume);
    bars.spread.push_back(spread);
  }
  return bars;
}

std::int64_t power_of_ten(int digits) {
  std::int64_t p = 1;
  for (int i = 0; i < digits; ++i) p *= 10;
  return p;
}

class TextWriter {
 public:
  explicit TextWriter(int digits) : digits_(digits), scale_(power_of_ten(digits)) {}

  void integer(std::int64_t v) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, res.ptr);
  }
  void padded(std::int64_t v, int width) {
    char buf[24];
    auto res = std::to_chars(buf, buf + sizeof buf, v);
    // A number already wider than the field gets no zeros and is written whole.
    out.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (res.ptr - buf))), '0');
    out.append(buf, res.ptr);
  }
  // A price in points written with exactly `digits` decimals (2050.10).
  void price(std::int64_t points) {
    // Splits non-negative points into whole and fraction: 205005 at two digits gives 2050 and 5,
    // and the padding makes it 2050.05 rather than 2050.5.
    integer(points / scale_);
    if (digits_ > 0) {
      out.push_back('.');
      padded(points % scale_, digits_);
    }
  }
  void date_time(Timestamp t, char date_separator, char before_time) {
    const std::int64_t day = floor_div(t, kNanosPerDay);
    const std::int64_t seconds = (t - day * kNanosPerDay) / series::kNanosPerSecond;
    // Civil date from a day number (H. Hinnant's algorithm).
    const std::int64_t z = day + 719468;
    // Years are counted from 1 March, so a leap day comes last in its year, and in eras of 400
    // years or 146097 days. Day 19724 gives z 739192, era 5, doe 8707, yoe 23, doy 307 and mp 10,
    // hence 2 January; the months January and February add one to the year, making 2024.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t m = mp < 10 ? mp + 3 : mp - 9;
    const std::int64_t y = yoe + era * 400 + (m <= 2);
    padded(y, 4);
    out.push_back(date_separator);
    padded(m, 2);
    out.push_back(date_separator);
    padded(d, 2);
    out.push_back(before_time);
    padded(seconds / 3600, 2);
    out.push_back(':');
    padded(seconds / 60 % 60, 2);
    out.push_back(':');
    padded(seconds % 60, 2);
  }

  std::string out;

 private:
  int digits_;
  std::int64_t scale_;
};

}  // namespace

BarTable generate_minute_bars(const PriceGeneratorOptions& options) {
  const PointBars points = generate_points(options);
  const auto scale = static_cast<double>(power_of_ten(options.digits));
  auto prices = [&](const std::vector<std::int64_t>& v) {
    series::Series out(v.size());
    // One division of two exactly held numbers gives the double nearest to the decimal price, with
    // no error built up along the walk.
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]) / scale;
    return out;
  };
  auto plain = [](const std::vector<std::int64_t>& v) {
    series::Series out(v.size());
    for (std::size_t i = 0; i < v.size(); ++i) out[i] = static_cast<double>(v[i]);
    return out;
  };
  BarTable bars;
  bars.datetime = points.time;
  bars.open = prices(points.open);
  bars.high = prices(points.high);
  bars.low = prices(points.low);
  bars.close = prices(points.close);
  bars.volume = plain(points.tick_volume);
  bars.spread = plain(points.spread);
  bars.column_order = {"datetime", "open", "high", "low", "close", "volume", "spread"};
  return bars;
}

std::string price_file_text(const PriceGeneratorOptions& options, PriceFileLayout layout) {
  const PointBars bars = generate_points(options);
  const bool mt5 = layout == PriceFileLayout::Mt5Export;
  const char sep = mt5 ? '\t' : ',';
  TextWriter w(options.digits);
  w.out.reserve(64 * (bars.time.size() + 1));
  w.out += mt5 ? "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n"
               : "datetime,open,high,low,close,volume,spread\n";
  for (std::size_t i = 0; i < bars.time.size(); ++i) {
    // The tab splits date and time into two columns for the export, while the space keeps them one
    // field in the CSV.
    w.date_time(bars.time[i], mt5 ? '.' : '-', mt5 ? '\t' : ' ');
    for (const auto* column : {&bars.open, &bars.high, &bars.low, &bars.close}) {
      w.out.push_back(sep);
      w.price((*column)[i]);
    }
    w.out.push_back(sep);
    w.integer(bars.tick_volume[i]);
    if (mt5) w.out += "\t0";
    w.out.push_back(sep);
    w.integer(bars.spread[i]);
    w.out.push_back('\n');
  }
  // A member of a local object is not moved implicitly, so without std::move the whole text would
  // be copied.
  return std::move(w.out);
}

std::filesystem::path write_price_file(const std::filesystem::path& file, const PriceGeneratorOptions& options,
                                       PriceFileLayout layout) {
  const std::string text = price_file_text(options, layout);
  // Binary mode keeps each line end a single newline on platforms that would translate it.
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace torvik::testing
