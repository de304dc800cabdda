// The binary encoding of everything that crosses between the engine and its worker processes.
//
// JSON text is not exact enough for this: it cannot tell 2 from 2.0 once parsed by a lenient
// reader, it has no NaN, infinities or -0.0, and a writer may reorder keys. Here every value
// carries a one-byte tag, reals travel as their 8 raw bytes, integers as 8 bytes with their
// signedness, and mappings keep their key order, so a record decodes to the very bits that
// were encoded. Both ends are the same program on the same machine: numbers are written in the
// host's byte order.
//
//   Writer w;  w.json(spec);  w.sim(result);
//   Reader r(w.bytes());  Json spec = r.json();  SimResult back = r.sim();  r.expect_end();
#pragma once

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/metrics/sim_result.hpp"
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/search/packed_returns.hpp"

#include <cstdint>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace torvik::workers {

// Malformed or truncated bytes, or a value the encoding does not carry.
class WireError : public EngineError {
 public:
  using EngineError::EngineError;
};

class Writer {
 public:
  void u8(std::uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void boolean(bool v) { u8(v ? 1 : 0); }
  void u64(std::uint64_t v) { raw(&v, sizeof v); }
  void i64(std::int64_t v) { raw(&v, sizeof v); }
  void f64(double v) { raw(&v, sizeof v); }
  void text(std::string_view s);
  template <class T>
  void array(std::span<const T> values) {
    static_assert(std::is_trivially_copyable_v<T>);
    u64(values.size());
    raw(values.data(), values.size() * sizeof(T));
  }
  template <class T>
  void array(const std::vector<T>& values) { array(std::span<const T>(values)); }

  void json(const json::Json& value);
  void optional_text(const std::optional<std::string>& s);
  void optional_real(const std::optional<double>& v);
  void optional_integer(const std::optional<std::int64_t>& v);

  void dataset_info(const DatasetInfo& info);
  void search_config(const SearchConfig& cfg);
  void sim(const metrics::SimResult& sim);
  void packed_returns(const search::PackedReturns& packed);
  void tick_table(const TickTable& ticks);

  const std::string& bytes() const { return out_; }
  std::string take() { return std::move(out_); }

 private:
  void raw(const void* p, std::size_t n) { out_.append(static_cast<const char*>(p), n); }
  std::string out_;
};

class Reader {
 public:
  explicit Reader(std::string_view bytes) : in_(bytes) {}

  std::uint8_t u8();
  bool boolean();
  std::uint64_t u64() { return scalar<std::uint64_t>(); }
  std::int64_t i64() { return scalar<std::int64_t>(); }
  double f64() { return scalar<double>(); }
  std::string text();
  template <class T>
  std::vector<T> array() {
    static_assert(std::is_trivially_copyable_v<T>);
    const std::uint64_t n = u64();
    if (n > remaining() / sizeof(T)) throw WireError("array of " + std::to_string(n) + " items runs past the end");
    std::vector<T> values(n);
    if (n) std::memcpy(values.data(), in_.data() + pos_, n * sizeof(T));
    pos_ += n * sizeof(T);
    return values;
  }

  json::Json json();
  std::optional<std::string> optional_text();
  std::optional<double> optional_real();
  std::optional<std::int64_t> optional_integer();

  DatasetInfo dataset_info();
  SearchConfig search_config();
  metrics::SimResult sim();
  search::PackedReturns packed_returns();
  TickTable tick_table();

  std::size_t remaining() const { return in_.size() - pos_; }
  // Throws WireError unless every byte was read.
  void expect_end() const;

 private:
  template <class T>
  T scalar() {
    need(sizeof(T));
    T v;
    std::memcpy(&v, in_.data() + pos_, sizeof(T));
    pos_ += sizeof(T);
    return v;
  }
  void need(std::size_t n) const;
  json::Json json_at_depth(int depth);

  std::string_view in_;
  std::size_t pos_ = 0;
};

// Round trips used by both ends of a task.
std::string encode_json(const json::Json& value);
json::Json decode_json(std::string_view bytes);

}  // namespace torvik::workers
