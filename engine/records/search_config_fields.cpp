/*
 * Finds rows of kSearchConfigFields by exact or near name, and reads and writes SearchConfig
 * values as JSON through those rows. Each row carries a pointer to member in a variant, which
 * std::visit turns back into the member's C++ type, so no function here names a single field.
 * Nothing on this path checks bounds or choices: set_field relies on its caller having done so.
 */
#include "engine/records/search_config_fields.hpp"

#include <algorithm>
#include <type_traits>
#include <vector>

namespace torvik {

using json::Json;

const SearchConfigField* find_search_config_field(std::string_view name) {
  for (const SearchConfigField& f : kSearchConfigFields) {
    if (f.name == name) return &f;
  }
  return nullptr;
}

// Keeps one row of the distance table, for the prefix of a read so far. Before the inner step,
// row[j] is still the previous row's value and row[j - 1] already this row's; diagonal saves the
// previous row's j - 1 entry, which has just been overwritten. "mc_sed" against "mc_seed" gives 1,
// one insertion.
std::size_t edit_distance(std::string_view a, std::string_view b) {
  std::vector<std::size_t> row(b.size() + 1);
  for (std::size_t j = 0; j <= b.size(); ++j) row[j] = j;
  for (std::size_t i = 1; i <= a.size(); ++i) {
    std::size_t diagonal = row[0];
    row[0] = i;
    for (std::size_t j = 1; j <= b.size(); ++j) {
      const std::size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[b.size()];
}

const SearchConfigField* nearest_search_config_field(std::string_view name) {
  const SearchConfigField* best = nullptr;
  std::size_t best_distance = 0;
  for (const SearchConfigField& f : kSearchConfigFields) {
    // A hint must not point at a field that settings files may not set.
    if (!f.setting) continue;
    const std::size_t d = edit_distance(name, f.name);
    // For "mc_sed" and "mc_seed" the longer length is 7, so 7 / 3 = 2 edits are allowed and the
    // distance of 1 passes.
    const std::size_t limit = std::clamp<std::size_t>(std::max(name.size(), f.name.size()) / 3, 1, 3);
    if (d > limit) continue;
    // Strictly less, so on a tie the earlier table row wins.
    if (best == nullptr || d < best_distance) {
      best = &f;
      best_distance = d;
    }
  }
  return best;
}

Json field_value(const SearchConfig& cfg, const SearchConfigField& field) {
  return std::visit(
      [&cfg]<class T>(T SearchConfig::*member) -> Json {
        const T& v = cfg.*member;
        if constexpr (std::is_same_v<T, std::optional<double>> || std::is_same_v<T, std::optional<std::int64_t>>) {
          return v ? Json(*v) : Json(nullptr);
        } else {
          return Json(v);
        }
      },
      field.member);
}

Json field_default(const SearchConfigField& field) {
  // Built once, on the first call, and only read afterwards.
  static const SearchConfig defaults;
  return field_value(defaults, field);
}

std::string field_type_text(const SearchConfigField& field) {
  std::string base;
  switch (field.kind) {
    case FieldKind::Real: base = "real"; break;
    case FieldKind::Whole: base = "integer"; break;
    case FieldKind::Flag: base = "boolean"; break;
    case FieldKind::Text: base = "text"; break;
    case FieldKind::Mapping: base = "mapping"; break;
  }
  return field.nullable ? base + " or none" : base;
}

void set_field(SearchConfig& cfg, const SearchConfigField& field, const Json& value) {
  std::visit(
      [&cfg, &value]<class T>(T SearchConfig::*member) {
        T& out = cfg.*member;
        if constexpr (std::is_same_v<T, double>) {
          out = value.get<double>();
        } else if constexpr (std::is_same_v<T, std::optional<double>>) {
          out = value.is_null() ? std::nullopt : std::optional<double>(value.get<double>());
        } else if constexpr (std::is_same_v<T, std::int64_t> || std::is_same_v<T, std::optional<std::int64_t>>) {
          // A whole real (2.0) counts as its integer.
          if (value.is_null()) {
            // Null on a plain integer member leaves its value unchanged.
            if constexpr (std::is_same_v<T, std::optional<std::int64_t>>) out = std::nullopt;
          } else {
            // The cast drops any fraction, so the check that a real is whole must come before this
            // call.
            out = value.is_number_integer() ? value.get<std::int64_t>() : static_cast<std::int64_t>(value.get<double>());
          }
        } else if constexpr (std::is_same_v<T, bool>) {
          out = value.get<bool>();
        } else if constexpr (std::is_same_v<T, std::string>) {
          out = value.get<std::string>();
        } else {
          // Only the JSON members reach this branch; null is stored as it is, which is how a
          // nullable mapping becomes none.
          out = value;
        }
      },
      field.member);
}

}  // namespace torvik
