#include "engine/search/search_records.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/errors/errors.hpp"
#include "engine/json/value_reader.hpp"
#include "engine/scoring/filters.hpp"
#include "engine/scoring/screen_values.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <limits>

namespace torvik::search {

namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when there is none (a stray or
// missing continuation byte, an overlong form, a surrogate, a code point past U+10FFFF).
std::size_t utf8_sequence_length(std::string_view s, std::size_t i) {
  const auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return 1;
  std::size_t len = 0;
  unsigned cp = 0;
  unsigned min_cp = 0;
  if ((b0 & 0xE0) == 0xC0) { len = 2; cp = b0 & 0x1F; min_cp = 0x80; }
  else if ((b0 & 0xF0) == 0xE0) { len = 3; cp = b0 & 0x0F; min_cp = 0x800; }
  else if ((b0 & 0xF8) == 0xF0) { len = 4; cp = b0 & 0x07; min_cp = 0x10000; }
  else return 0;
  if (i + len > s.size()) return 0;
  for (std::size_t k = 1; k < len; ++k) {
    const auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min_cp || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return 0;
  return len;
}

bool is_valid_utf8(std::string_view s) {
  // Nearly every text met is ASCII: checked at once, without decoding.
  unsigned char high = 0;
  for (const char c : s) high |= static_cast<unsigned char>(c);
  if (high < 0x80) return true;
  for (std::size_t i = 0; i < s.size();) {
    const std::size_t len = utf8_sequence_length(s, i);
    if (len == 0) return false;
    i += len;
  }
  return true;
}

// The bytes of a text with everything outside printable ASCII as \xHH, for error messages.
std::string byte_repr(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if (b >= 0x20 && b < 0x7F && b != '\'' && b != '\\') {
      out += c;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02x", b);
      out += buf;
    }
  }
  return out + "'";
}

[[noreturn]] void no_canonical_form(const std::string& where, const std::string& what) {
  throw InvalidValueError("Genome value at " + (where.empty() ? std::string("the top level") : where) +
                          " has no canonical form: " + what);
}

// Refuses what the canonical writer could only write lossily (it would write binary data as
// null and replace broken UTF-8), so two different specifications can never share a key.
void check_canonical(const Json& v, std::string& where) {
  switch (v.type()) {
    case Json::value_t::string: {
      const auto& s = v.get_ref<const std::string&>();
      if (!is_valid_utf8(s)) no_canonical_form(where, "the text " + byte_repr(s) + " is not valid UTF-8");
      return;
    }
    case Json::value_t::binary:
    case Json::value_t::discarded:
      no_canonical_form(where, "binary data is no JSON value");
    case Json::value_t::array: {
      const std::size_t base = where.size();
      std::size_t k = 0;
      for (const Json& item : v) {
        where += '[';
        where += std::to_string(k++);
        where += ']';
        check_canonical(item, where);
        where.resize(base);
      }
      return;
    }
    case Json::value_t::object: {
      const std::size_t base = where.size();
      for (const auto& [key, item] : v.items()) {
        if (!is_valid_utf8(key)) no_canonical_form(where, "the key " + byte_repr(key) + " is not valid UTF-8");
        if (!where.empty()) where += '.';
        where += key;
        check_canonical(item, where);
        where.resize(base);
      }
      return;
    }
    default:
      return;  // null, booleans, integers and reals (non-finite ones as bare words) all have one
  }
}

// check_canonical without the path it reports: true when it would not raise.
bool has_canonical_form(const Json& v) {
  switch (v.type()) {
    case Json::value_t::string:
      return is_valid_utf8(v.get_ref<const std::string&>());
    case Json::value_t::binary:
    case Json::value_t::discarded:
      return false;
    case Json::value_t::array:
      return std::all_of(v.begin(), v.end(), [](const Json& item) { return has_canonical_form(item); });
    case Json::value_t::object:
      for (const auto& [key, item] : v.items()) {
        if (!is_valid_utf8(key) || !has_canonical_form(item)) return false;
      }
      return true;
    default:
      return true;
  }
}

}  // namespace

std::string genome_key(const Json& spec) {
  // Keys are made for every genome a search meets: the walk that names the offending value runs
  // only once a value is known to have no canonical form.
  if (!has_canonical_form(spec)) {
    std::string where;
    check_canonical(spec, where);
  }
  return json::canonical_text(spec);
}

std::string genome_id_of_key(std::string_view key) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  if (EVP_Digest(key.data(), key.size(), digest, &length, EVP_sha1(), nullptr) != 1 || length < 6) {
    throw EngineError("SHA-1 digest failed");
  }
  static const char* hex = "0123456789ABCDEF";
  std::string id;
  id.reserve(12);
  for (int i = 0; i < 6; ++i) {
    id += hex[digest[i] >> 4];
    id += hex[digest[i] & 0xF];
  }
  return id;
}

std::string genome_id(const Json& spec) { return genome_id_of_key(genome_key(spec)); }

namespace {

// The units a sketch keeps, ascending.
std::vector<std::int64_t> sketch_positions(std::int64_t n, std::int64_t points) {
  std::vector<std::int64_t> positions;
  if (n <= points) {
    for (std::int64_t i = 0; i < n; ++i) positions.push_back(i);
  } else if (points > 0) {
    positions.reserve(static_cast<std::size_t>(points));
    const double step = points > 1 ? static_cast<double>(n - 1) / static_cast<double>(points - 1) : 0.0;
    for (std::int64_t k = 0; k < points; ++k) {
      double x = static_cast<double>(k) * step;
      if (points > 1 && k == points - 1) x = static_cast<double>(n - 1);
      positions.push_back(static_cast<std::int64_t>(std::nearbyint(x)));
    }
  }
  return positions;
}

// The compounded equity, unit after unit, and the kept points of it.
class SketchCurve {
 public:
  explicit SketchCurve(std::vector<std::int64_t> positions) : positions_(std::move(positions)) {
    kept_.reserve(positions_.size());
  }

  bool done() const { return next_ == positions_.size(); }
  // Keeps the points of units before `unit`, which the equity reached unchanged.
  void keep_before(std::int64_t unit) {
    for (; next_ < positions_.size() && positions_[next_] < unit; ++next_) kept_.push_back(value());
  }
  void compound(std::int64_t unit, double r) {
    keep_before(unit);
    // A zero return leaves the product exactly as it is, so it costs no multiplication.
    if (!ruined_ && r != 0.0) {
      p_ *= 1.0 + (std::isfinite(r) ? r : 0.0);
      // A total loss is final: the product of two negative factors is no recovery.
      if ((p_ - 1.0) * 100.0 <= -100.0) ruined_ = true;
    }
    for (; next_ < positions_.size() && positions_[next_] == unit; ++next_) kept_.push_back(value());
  }
  // Units first .. last in order, as compound() would take them one by one: between two kept
  // points the product runs alone, one multiplication per unit and no branch. Multiplying by
  // exactly 1 for a zero or non-finite return changes no product, and once ruined the product
  // no longer counts, so going on multiplying then changes no kept value.
  void compound_run(std::span<const double> returns, std::int64_t first, std::int64_t last) {
    for (std::int64_t i = first; i <= last;) {
      keep_before(i);
      if (done()) return;
      const std::int64_t end = std::min(last, positions_[next_]);
      double p = p_;
      bool ruined = ruined_;
      for (std::int64_t u = i; u <= end; ++u) {
        const double r = returns[static_cast<std::size_t>(u)];
        p *= std::isfinite(r) ? 1.0 + r : 1.0;
        ruined |= (p - 1.0) * 100.0 <= -100.0;
      }
      p_ = p;
      ruined_ = ruined;
      for (; next_ < positions_.size() && positions_[next_] == end; ++next_) kept_.push_back(value());
      i = end + 1;
    }
  }
  std::vector<double> finish() {
    keep_before(std::numeric_limits<std::int64_t>::max());
    for (double& v : kept_) v = scoring::round_decimals(v, 3);
    return std::move(kept_);
  }

 private:
  double value() const { return ruined_ ? -100.0 : (p_ - 1.0) * 100.0; }

  std::vector<std::int64_t> positions_;
  std::vector<double> kept_;
  std::size_t next_ = 0;
  double p_ = 1.0;
  bool ruined_ = false;
};

}  // namespace

std::vector<double> equity_sketch(std::span<const double> returns, std::int64_t points) {
  // Only the kept points' equity values are ever built (a run of minutes would otherwise fill an
  // array that the thinning throws away).
  const auto n = static_cast<std::int64_t>(returns.size());
  SketchCurve curve(sketch_positions(n, points));
  for (std::int64_t i = 0; !curve.done(); ++i) curve.compound(i, returns[static_cast<std::size_t>(i)]);
  return curve.finish();
}

std::vector<double> equity_sketch(std::span<const double> returns, std::span<const metrics::TradeInterval> spans,
                                  std::int64_t points) {
  const auto n = static_cast<std::int64_t>(returns.size());
  SketchCurve curve(sketch_positions(n, points));
  std::int64_t next = 0;
  for (const metrics::TradeInterval& span : spans) {
    curve.compound_run(returns, std::max(span.entry, next), std::min(span.exit, n - 1));
    next = std::max(next, span.exit + 1);
  }
  return curve.finish();
}

std::vector<double> result_sketch(const metrics::SimResult& sim, bool modular) {
  return modular ? equity_sketch(sim.returns, sim.trade_intervals) : equity_sketch(sim.returns);
}

Json sketch_json(const std::vector<double>& sketch) {
  Json out = Json::array();
  for (double v : sketch) out.push_back(v);
  return out;
}

std::optional<std::string> rejection_reason(const Json& metrics, double score, std::int64_t min_trades,
                                            std::int64_t max_trades) {
  if (score > kValidScoreFloor) return std::nullopt;
  if (json::is_truthy(json::value_or_null(metrics, metrics::kRuleViolation))) return std::string(kRejectRules);
  const Json& count = json::value_or_null(metrics, metrics::kTrades);
  const std::int64_t trades = count.is_null() ? 0 : json::stored_count(count, metrics::kTrades);
  if (trades < min_trades) return std::string(kRejectMinTrades);
  if (max_trades != 0 && trades > max_trades) return std::string(kRejectMaxTrades);
  return std::string(kRejectInvalidMetrics);
}

IsSelection select_in_sample(const Json& metrics, double score, bool prop_ok, std::int64_t min_trades,
                             std::int64_t max_trades, const Json& is_filters) {
  IsSelection out;
  if (!prop_ok) {
    out.rejection = std::string(kRejectPropRules);
  } else if (auto reason = rejection_reason(metrics, score, min_trades, max_trades)) {
    out.rejection = std::move(reason);
  } else if (!(scoring::metric_or_zero(metrics, metrics::kNetReturnPct) > 0.0)) {
    out.rejection = std::string(kRejectNetNegative);
  } else {
    const Json code = scoring::is_filter_rejection_reason(metrics, is_filters);
    if (code.is_string()) out.rejection = code.get<std::string>();
  }
  out.qualified = !out.rejection.has_value();
  return out;
}

}  // namespace torvik::search
