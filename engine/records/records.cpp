/*
 * Cuts views out of price columns and turns the record types into JSON mappings and one-line text.
 * Each to_json decides which fields appear and in what order; to_string renders that mapping, and
 * SearchConfig equality compares two of them, so a change in to_json carries through. The views
 * own nothing and point into a table's columns.
 */
#include "engine/records/bar_table.hpp"
#include "engine/records/dataset_info.hpp"
#include "engine/records/search_config.hpp"
#include "engine/records/search_config_fields.hpp"

#include "engine/errors/errors.hpp"

#include <algorithm>
#include <cmath>

namespace torvik {

BarView BarView::slice(std::size_t begin, std::size_t end) const {
  BarView v;
  // An absent column is an empty span, where subspan with a begin above 0 would be out of range,
  // so it is passed on as it is. Callers must keep begin <= end <= size().
  auto cut = [&](std::span<const double> s) { return s.empty() ? s : s.subspan(begin, end - begin); };
  v.datetime = datetime.subspan(begin, end - begin);
  v.open = cut(open);
  v.high = cut(high);
  v.low = cut(low);
  v.close = cut(close);
  v.spread = cut(spread);
  v.volume = cut(volume);
  return v;
}

// Looks for an exact match among the listed names and does not consult the optional columns
// themselves.
bool BarTable::has_column(std::string_view name) const {
  return std::find(column_order.begin(), column_order.end(), name) != column_order.end();
}

// The spans borrow the table's storage, so the table must outlive the view and its columns must
// not be resized meanwhile.
BarView BarTable::view() const {
  BarView v;
  v.datetime = datetime;
  v.open = open;
  v.high = high;
  v.low = low;
  v.close = close;
  if (spread) v.spread = *spread;
  if (volume) v.volume = *volume;
  return v;
}

namespace {

template <class T>
json::Json optional_json(const std::optional<T>& v) {
  // A missing value becomes an explicit null, so its key still appears in the mapping.
  return v ? json::Json(*v) : json::Json(nullptr);
}

std::string py_text(const json::Json& v) {
  // Python-like text of a field value: strings quoted with single quotes, None for null.
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  if (v.is_string()) return std::string("'").append(v.get_ref<const std::string&>()).append("'");
  if (v.is_number_float()) return json::repr_double(v.get<double>());
  // Containers recurse into their elements: {"a": [true, null]} becomes {'a': [True, None]}.
  if (v.is_array()) {
    std::string out = "[";
    for (size_t i = 0; i < v.size(); ++i) {
      if (i) out.append(", ");
      out.append(py_text(v[i]));
    }
    out.push_back(']');
    return out;
  }
  if (v.is_object()) {
    std::string out = "{";
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
      out.append(first ? "'" : ", '").append(it.key()).append("': ").append(py_text(it.value()));
      first = false;
    }
    out.push_back('}');
    return out;
  }
  return json::dumps(v);
}

std::string record_text(const std::string& name, const json::Json& fields) {
  std::string out = name;
  out.push_back('(');
  bool first = true;
  for (auto it = fields.begin(); it != fields.end(); ++it) {
    out.append(first ? "" : ", ").append(it.key()).append("=").append(py_text(it.value()));
    first = false;
  }
  out.push_back(')');
  return out;
}

}  // namespace

json::Json to_json(const DatasetInfo& i) {
  // The mapping keeps insertion order, so the order of these assignments is also the order in
  // to_string.
  json::Json j = json::Json::object();
  j["name"] = i.name;
  j["source"] = i.source;
  j["rows"] = i.rows;
  j["start"] = i.start;
  j["end"] = i.end;
  j["timeframe"] = optional_json(i.timeframe);
  j["symbols"] = i.symbols;
  j["volume_column"] = optional_json(i.volume_column);
  j["volume_type"] = i.volume_type;
  j["spread_column"] = optional_json(i.spread_column);
  j["spread_unit"] = i.spread_unit;
  j["inferred_point_size"] = i.inferred_point_size;
  j["point_size_source"] = i.point_size_source;
  j["duplicates_removed"] = i.duplicates_removed;
  j["invalid_rows_removed"] = i.invalid_rows_removed;
  j["missing_ohlc_cells"] = i.missing_ohlc_cells;
  j["median_gap_seconds"] = optional_json(i.median_gap_seconds);
  j["gaps_over_3x_median"] = i.gaps_over_3x_median;
  j["timezone"] = i.timezone;
  j["sha256"] = i.sha256;
  return j;
}

std::string to_string(const DatasetInfo& info) { return record_text("DatasetInfo", to_json(info)); }

json::Json to_json(const SearchConfig& c) {
  json::Json j = json::Json::object();
  for (const SearchConfigField& field : kSearchConfigFields) {
    // A field whose setting flag is off is skipped here, which keeps it out of equality and the
    // text form too.
    if (field.setting) j[std::string(field.name)] = field_value(c, field);
  }
  return j;
}

std::size_t in_sample_split(std::size_t n_rows, double is_fraction) {
  // Written as a negated range test because comparisons with NaN are false, which sends NaN to the
  // throw as well.
  if (!(is_fraction >= 0.0 && is_fraction <= 1.0)) {
    throw InvalidValueError("IS fraction must be between 0 and 1, got " + json::repr_double(is_fraction));
  }
  // The product is rounded to a double before the cut: 100 rows at 0.29 come to 28.999999999999996
  // and give 28.
  return static_cast<std::size_t>(std::trunc(static_cast<double>(n_rows) * is_fraction));
}

bool operator==(const SearchConfig& a, const SearchConfig& b) {
  return json::strictly_equal(to_json(a), to_json(b));
}

std::string to_string(const SearchConfig& cfg) { return record_text("SearchConfig", to_json(cfg)); }

}  // namespace torvik
