// The field table of SearchConfig: each row agrees with its member (type, default within its
// bounds and choices), reading and writing a field through its row touches that field alone,
// the text form holds the settable rows in order, and a misspelt name finds its nearest field.
#include "engine/records/search_config_fields.hpp"
#include "tests/engine/records/changed_settings.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <string>
#include <vector>

namespace torvik {
namespace {

using json::Json;

// A null default is allowed for a nullable row alone and ends that row's checks, as there is
// nothing to hold against bounds or choices. For the others the row's kind decides which JSON type
// the default must have.
TEST(SearchConfigFields, EveryRowIsDescribedAndItsDefaultLiesWithinItsBounds) {
  std::set<std::string_view> names;
  for (const SearchConfigField& f : kSearchConfigFields) {
    SCOPED_TRACE(std::string(f.name));
    EXPECT_TRUE(names.insert(f.name).second) << "named twice";
    EXPECT_FALSE(f.description.empty());
    const Json d = field_default(f);
    if (d.is_null()) {
      EXPECT_TRUE(f.nullable);
      continue;
    }
    switch (f.kind) {
      case FieldKind::Real:
      case FieldKind::Whole: {
        ASSERT_TRUE(d.is_number());
        // The equality works both ways: a Whole row must give an integer and a Real row must not,
        // so a Real default stored as the integer 2 fails even though its value may lie within the
        // bounds.
        EXPECT_EQ(d.is_number_integer(), f.kind == FieldKind::Whole);
        const double v = d.get<double>();
        // low_open shuts out the lower bound itself: with low at 0, a default of 0 fails when
        // low_open is set and passes when it is not. The upper bound is included in both cases.
        EXPECT_TRUE((f.low_open ? v > f.low : v >= f.low) && v <= f.high) << v;
        break;
      }
      case FieldKind::Flag:
        EXPECT_TRUE(d.is_boolean());
        break;
      case FieldKind::Text:
        ASSERT_TRUE(d.is_string());
        if (!f.choices.empty()) {
          EXPECT_NE(std::find(f.choices.begin(), f.choices.end(), d.get<std::string>()), f.choices.end());
        }
        break;
      case FieldKind::Mapping:
        EXPECT_TRUE(d.is_object());
        break;
    }
  }
}

// Each row gets a fresh record, so one changed field is compared with untouched defaults in all
// the other rows. Two rows wired to the same member would show here as a change in the other row.
TEST(SearchConfigFields, SettingAFieldThroughItsRowChangesThatFieldAlone) {
  const SearchConfig defaults;
  for (const SearchConfigField& f : kSearchConfigFields) {
    SCOPED_TRACE(std::string(f.name));
    SearchConfig cfg;
    const Json value = testing::changed_value(f);
    set_field(cfg, f, value);
    EXPECT_TRUE(json::strictly_equal(field_value(cfg, f), value));
    for (const SearchConfigField& other : kSearchConfigFields) {
      if (other.name == f.name) continue;
      EXPECT_TRUE(json::strictly_equal(field_value(cfg, other), field_value(defaults, other))) << other.name;
    }
  }
  // Null clears an optional field; a whole real counts as its integer.
  SearchConfig cfg = testing::every_field_changed();
  set_field(cfg, *find_search_config_field("point_size"), nullptr);
  set_field(cfg, *find_search_config_field("friday_flat_hour"), 7.0);
  EXPECT_FALSE(cfg.point_size.has_value());
  EXPECT_EQ(cfg.friday_flat_hour, 7);
}

TEST(SearchConfigFields, TheTextFormHoldsTheSettableRowsInTableOrder) {
  const Json all = to_json(testing::every_field_changed());
  std::vector<std::string> keys, rows;
  for (auto it = all.begin(); it != all.end(); ++it) keys.push_back(it.key());
  for (const SearchConfigField& f : kSearchConfigFields) {
    if (f.setting) rows.emplace_back(f.name);
  }
  EXPECT_EQ(keys, rows);
  // The count is pinned by hand, so adding or removing a settable row means changing it here too.
  EXPECT_EQ(all.size(), 38u);
  EXPECT_FALSE(all.contains("is_prop_rules"));
}

TEST(SearchConfigFields, TypesReadAsASettingsListingShowsThem) {
  const std::pair<const char*, const char*> cases[] = {
      {"is_fraction", "real"},         {"point_size", "real or none"},  {"mc_seed", "integer"},
      {"friday_flat_hour", "integer or none"}, {"no_grid", "boolean"}, {"exit_mode", "text"},
      {"candidate_space", "mapping"},  {"is_prop_rules", "mapping or none"},
  };
  for (const auto& [name, type] : cases) {
    const SearchConfigField* f = find_search_config_field(name);
    ASSERT_NE(f, nullptr) << name;
    EXPECT_EQ(field_type_text(*f), type) << name;
  }
  // The lookup is exact: an unknown name and a known name in another case both give null.
  EXPECT_EQ(find_search_config_field("is_sketches"), nullptr);
  EXPECT_EQ(find_search_config_field("MC_SEED"), nullptr);
}

TEST(SearchConfigFields, AMisspeltNameFindsItsNearestSettableField) {
  struct Case {
    const char* typed;
    const char* nearest;  // null: no suggestion
  };
  const Case cases[] = {
      {"mc_sed", "mc_seed"},
      {"genetic_island", "genetic_islands"},
      {"wfo_fold", "wfo_folds"},
      {"sizing-mode", "sizing_mode"},
      {"comission_bps", "commission_bps"},
      {"is_fraction", "is_fraction"},
      {"is_prop_rule", nullptr},  // a run-time field is never suggested
      {"banana", nullptr},
      {"", nullptr},
      {"x", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    const SearchConfigField* f = nearest_search_config_field(c.typed);
    if (c.nearest == nullptr) {
      // The streamed f->name is evaluated just when the expectation fails, which is when f is not
      // null, so a null f is never dereferenced here.
      EXPECT_EQ(f, nullptr) << f->name;
    } else {
      ASSERT_NE(f, nullptr);
      EXPECT_EQ(f->name, c.nearest);
    }
  }
  // Three edits: k to s, e to i, and g added at the end. Against an empty text the distance is the
  // other text's length, and flaw becomes lawn in two by dropping f and adding n.
  EXPECT_EQ(edit_distance("kitten", "sitting"), 3u);
  EXPECT_EQ(edit_distance("", "abc"), 3u);
  EXPECT_EQ(edit_distance("flaw", "lawn"), 2u);
  EXPECT_EQ(edit_distance("same", "same"), 0u);
}

}  // namespace
}  // namespace torvik
