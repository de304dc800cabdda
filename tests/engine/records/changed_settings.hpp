// A SearchConfig whose every field differs from its default, made by walking the field table:
// code that walks the table and misses a field leaves that field at its default, which shows.
#pragma once

#include "engine/records/search_config_fields.hpp"

#include <cmath>
#include <cstdint>
#include <string>

namespace torvik::testing {

// A value of the field's kind within its bounds and other than its default.
inline json::Json changed_value(const SearchConfigField& f) {
  const json::Json d = field_default(f);
  switch (f.kind) {
    case FieldKind::Real:
      return d.is_number() && d.get<double>() == f.high ? json::Json((f.low + f.high) / 2) : json::Json(f.high);
    case FieldKind::Whole: {
      const auto high = static_cast<std::int64_t>(f.high);
      return d.is_number() && d.get<std::int64_t>() == high ? json::Json(static_cast<std::int64_t>(f.low))
                                                            : json::Json(high);
    }
    case FieldKind::Flag:
      return !d.get<bool>();
    case FieldKind::Text:
      if (f.choices.empty()) return "london,asia";
      for (std::string_view choice : f.choices) {
        if (d != choice) return std::string(choice);
      }
      return "";
    case FieldKind::Mapping:
      return json::Json{{"changed", std::string(f.name)}};
  }
  return nullptr;
}

inline SearchConfig every_field_changed() {
  SearchConfig cfg;
  for (const SearchConfigField& f : kSearchConfigFields) set_field(cfg, f, changed_value(f));
  return cfg;
}

}  // namespace torvik::testing
