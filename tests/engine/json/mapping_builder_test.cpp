#include "engine/errors/errors.hpp"
#include "engine/json/mapping_builder.hpp"

#include <gtest/gtest.h>

namespace torvik::json {
namespace {

// The builder must leave the mapping exactly as assigning key by key would: keys in first-seen
// order, a repeated key (also one the mapping held before) replaced in its place.
TEST(MappingBuilder, FillsAsAssignmentWould) {
  Json expected = parse(R"({"z": 1, "a": 2})");
  Json built = expected;
  MappingBuilder builder(built);
  const std::pair<const char*, Json> steps[] = {{"m", 3}, {"a", 4.5}, {"b", nullptr}, {"m", "x"}, {"z", Json::array()}};
  for (const auto& [key, value] : steps) {
    expected[key] = value;
    builder.set(key, value);
  }
  EXPECT_EQ(dumps(built), dumps(expected));
  EXPECT_EQ(dumps(built), R"({"z": [], "a": 4.5, "m": "x", "b": null})");
}

TEST(MappingBuilder, StartsFromNullAndRefusesOtherValues) {
  Json null_value;
  MappingBuilder(null_value).set("k", 1);
  EXPECT_EQ(dumps(null_value), R"({"k": 1})");
  Json list = Json::array();
  EXPECT_THROW(MappingBuilder{list}, TypeMismatchError);
}

}  // namespace
}  // namespace torvik::json
