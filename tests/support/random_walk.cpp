/*
 * Builds a Gaussian walk second by second, folds each 60 seconds into a minute bar, and writes the
 * bars as tab-separated text. The price stays an integer number of points during the walk and is
 * divided by the scale only when stored. The text functions turn those doubles back into points,
 * using the digits kept in RandomWalk, so digits must match the scale the bars were made with.
 */
#include "tests/support/random_walk.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fstream>
#include <numbers>
#include <random>
#include <stdexcept>

namespace torvik::testing {

namespace {

using series::kNanosPerDay;
using series::kNanosPerMinute;
using series::kNanosPerSecond;
using series::Timestamp;

std::int64_t floor_div(std::int64_t a, std::int64_t b) { return a / b - (a % b != 0 && (a < 0) != (b < 0)); }

// Standard normal draws by the Box-Muller transform, two per pair of uniforms.
class Normal {
 public:
  explicit Normal(std::uint64_t seed) : gen_(seed) {}
  double next() {
    // The sine half of the last pair is handed out before new uniforms are drawn, so the generator
    // advances by two outputs on every second call.
    if (has_spare_) {
      has_spare_ = false;
      return spare_;
    }
    // u1 in (0, 1], so its logarithm is finite.
    const double u1 = (static_cast<double>(gen_() >> 11) + 1.0) * 0x1p-53;
    const double u2 = static_cast<double>(gen_() >> 11) * 0x1p-53;
    // The smallest u1 is 2^-53, which limits the radius, and with it any draw, to about 8.6
    // standard deviations.
    const double radius = std::sqrt(-2.0 * std::log(u1));
    const double angle = 2.0 * std::numbers::pi * u2;
    spare_ = radius * std::sin(angle);
    has_spare_ = true;
    return radius * std::cos(angle);
  }

 private:
  std::mt19937_64 gen_;
  double spare_ = 0.0;
  bool has_spare_ = false;
};

std::int64_t power_of_ten(int digits) {
  std::int64_t p = 1;
  for (int i = 0; i < digits; ++i) p *= 10;
  return p;
}

void append_integer(std::string& out, std::int64_t v, int width = 0) {
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, v);
  // Pads with zeros on the left: 5 at width 2 gives 05. The default width 0 adds none.
  out.append(static_cast<std::size_t>(std::max<std::ptrdiff_t>(0, width - (res.ptr - buf))), '0');
  out.append(buf, res.ptr);
}

}  // namespace

RandomWalk generate_random_walk(const RandomWalkOptions& o) {
  RandomWalk walk;
  walk.digits = o.digits;
  const double scale = static_cast<double>(power_of_ten(o.digits));
  Normal normal(o.seed);
  BarTable& m = walk.minutes;
  m.datetime.reserve(o.minutes);
  for (auto* v : {&m.open, &m.high, &m.low, &m.close}) v->reserve(o.minutes);
  if (o.keep_seconds) {
    walk.second_times.reserve(o.minutes * 60);
    walk.second_prices.reserve(o.minutes * 60);
  }
  std::int64_t price = o.start_points;
  // The very first second takes no step, so the walk opens exactly at start_points.
  bool first = true;
  for (Timestamp t = o.start; m.datetime.size() < o.minutes; t += kNanosPerMinute) {
    const std::int64_t weekday = ((floor_div(t, kNanosPerDay) + 3) % 7 + 7) % 7;  // Monday 0
    // A closed day draws nothing and leaves price alone, so Monday's first second is one ordinary
    // step away from Friday's close.
    if (o.weekends_closed && weekday >= 5) continue;
    std::int64_t high = 0, low = 0, open = 0;
    for (int s = 0; s < 60; ++s) {
      // Each step is rounded to whole points before it is added: a draw of 0.3 at 4.0 points is
      // 1.2 and moves the price by 1. The floor of one point keeps prices positive.
      if (!first) price = std::max<std::int64_t>(1, price + std::llround(o.second_step_points * normal.next()));
      first = false;
      // The first second must set both extremes before they are compared, or low would stay at its
      // initial 0.
      if (s == 0) open = high = low = price;
      high = std::max(high, price);
      low = std::min(low, price);
      if (o.keep_seconds) {
        walk.second_times.push_back(t + s * kNanosPerSecond);
        walk.second_prices.push_back(static_cast<double>(price) / scale);
      }
    }
    m.datetime.push_back(t);
    m.open.push_back(static_cast<double>(open) / scale);
    m.high.push_back(static_cast<double>(high) / scale);
    m.low.push_back(static_cast<double>(low) / scale);
    // After the inner loop price holds the last second's value, which is the close and also the
    // base of the next minute's first step.
    m.close.push_back(static_cast<double>(price) / scale);
  }
  m.volume = series::Series(m.datetime.size(), 60.0);
  m.spread = series::Series(m.datetime.size(), static_cast<double>(o.spread_points));
  m.column_order = {"datetime", "open", "high", "low", "close", "volume", "spread"};
  return walk;
}

std::string random_walk_file_text(const RandomWalk& walk) {
  const BarTable& m = walk.minutes;
  const std::int64_t scale = power_of_ten(walk.digits);
  std::string out;
  out.reserve(64 * (m.datetime.size() + 1));
  out += "<DATE>\t<TIME>\t<OPEN>\t<HIGH>\t<LOW>\t<CLOSE>\t<TICKVOL>\t<VOL>\t<SPREAD>\n";
  for (std::size_t i = 0; i < m.datetime.size(); ++i) {
    const Timestamp t = m.datetime[i];
    const std::int64_t day = floor_div(t, kNanosPerDay);
    const std::int64_t seconds = (t - day * kNanosPerDay) / kNanosPerSecond;
    // Civil date from a day number (H. Hinnant's algorithm).
    const std::int64_t z = day + 719468;
    // Leap days fall at the end of the March-based year: for 2024-02-29, doe is 8765, yoe 23, doy
    // 365 and mp 11, which gives day 29 and month 2, and the year becomes 2023 + 1.
    const std::int64_t era = floor_div(z, 146097);
    const std::int64_t doe = z - era * 146097;
    const std::int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const std::int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const std::int64_t mp = (5 * doy + 2) / 153;
    const std::int64_t d = doy - (153 * mp + 2) / 5 + 1;
    const std::int64_t month = mp < 10 ? mp + 3 : mp - 9;
    append_integer(out, yoe + era * 400 + (month <= 2), 4);
    out.push_back('.');
    append_integer(out, month, 2);
    out.push_back('.');
    append_integer(out, d, 2);
    out.push_back('\t');
    append_integer(out, seconds / 3600, 2);
    out.push_back(':');
    append_integer(out, seconds / 60 % 60, 2);
    // The fixed seconds hold as long as the walk starts on a whole minute, since its bars lie
    // whole minutes apart.
    out += ":00";
    for (const series::Series* column : {&m.open, &m.high, &m.low, &m.close}) {
      // Rounding is needed because a decimal price is rarely exact in binary: 0.29 * 100 comes out
      // just below 29, and truncation would lose a point.
      const auto points = static_cast<std::int64_t>(std::llround((*column)[i] * static_cast<double>(scale)));
      out.push_back('\t');
      append_integer(out, points / scale);
      if (walk.digits > 0) {
        out.push_back('.');
        append_integer(out, points % scale, walk.digits);
      }
    }
    out.push_back('\t');
    // Volume and spread must both be set, as generate_random_walk does; their whole values survive
    // the cast unchanged.
    append_integer(out, static_cast<std::int64_t>((*m.volume)[i]));
    out += "\t0\t";
    append_integer(out, static_cast<std::int64_t>((*m.spread)[i]));
    out.push_back('\n');
  }
  return out;
}

std::filesystem::path write_random_walk_file(const std::filesystem::path& file, const RandomWalk& walk) {
  const std::string text = random_walk_file_text(walk);
  std::ofstream out(file, std::ios::binary);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  if (!out) throw std::runtime_error("cannot write " + file.string());
  return file;
}

}  // namespace torvik::testing
