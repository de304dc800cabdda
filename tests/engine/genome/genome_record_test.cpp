/*
 * Checks the conversion between a genome record and its JSON specification in both directions.
 * Fixture genomes go through to_json, and the result is compared as dumped text or with
 * strictly_equal, then read back by genome_from_json. The last test removes one key at a time and
 * expects the reader to name it.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"
#include "genome_fixtures.hpp"

#include <gtest/gtest.h>

namespace torvik::genome {
namespace {

using testing::gene;

TEST(GenomeRecord, SpecificationKeepsKeyOrderNumberTypesAndWritesParamsTwice) {
  Genome g = testing::make_genome({gene("adx_trend_filter", {{"period", 14}, {"min_adx", 24.0}, {"shift", 1}})});
  // A real 0.0 beside an integer 0 shows that the dump keeps number types even for zero.
  g.exit_blocks.management.params = {{"trail_atr_mult", 0.0}, {"be_trigger_r", 1.0}, {"max_bars", 0}};
  Json spec = to_json(g);

  std::vector<std::string> keys;
  for (const auto& [key, value] : spec.items()) keys.push_back(key);
  EXPECT_EQ(keys, (std::vector<std::string>{"family", "architecture", "entry_conditions", "order_type",
                                            "exit_blocks", "params"}));
  // Text is compared because a numeric comparison could accept 24 for 24.0.
  EXPECT_EQ(json::dumps(spec["entry_conditions"]),
            R"([{"block": "adx_trend_filter", "params": {"period": 14, "min_adx": 24.0, "shift": 1}}])");
  EXPECT_EQ(json::dumps(spec["exit_blocks"]["management"]["params"]),
            R"({"trail_atr_mult": 0.0, "be_trigger_r": 1.0, "max_bars": 0})");
  EXPECT_EQ(spec["family"], "Modular GP Strategy");
  EXPECT_EQ(spec["architecture"], "modular_gp");
  Json params = Json::object();
  params["entry_conditions"] = spec["entry_conditions"];
  params["order_type"] = spec["order_type"];
  params["exit_blocks"] = spec["exit_blocks"];
  EXPECT_TRUE(json::strictly_equal(spec["params"], params));

  // A change made through the record shows under both keys of the next specification.
  g.entry_conditions.push_back(testing::rsi_gene());
  Json changed = to_json(g);
  EXPECT_EQ(changed["entry_conditions"].size(), 2u);
  EXPECT_TRUE(json::strictly_equal(changed["params"]["entry_conditions"], changed["entry_conditions"]));
}

TEST(GenomeRecord, ReadsBackWhatItWritesFromTheTopLevelKeys) {
  Genome g = testing::make_genome({testing::rsi_gene(), testing::donchian_gene()});
  // Going through text also proves that whole reals such as tp_mult 4.0 survive parsing as reals.
  Json spec = json::parse(json::dumps(to_json(g)));
  EXPECT_TRUE(json::strictly_equal(to_json(genome_from_json(spec)), to_json(g)));

  // The `params` copy is not read: the top-level keys decide.
  spec["params"]["entry_conditions"] = Json::array();
  EXPECT_EQ(genome_from_json(spec).entry_conditions.size(), 2u);
}

TEST(GenomeRecord, MissingPartsFailWithTheKey) {
  const Json spec = to_json(testing::make_genome({testing::rsi_gene()}));
  struct Case {
    const char* pointer;
    const char* key;
  };
  const Case cases[] = {
      {"/entry_conditions", "entry_conditions"}, {"/order_type", "order_type"},
      {"/exit_blocks", "exit_blocks"},           {"/exit_blocks/sl_tp", "sl_tp"},
      {"/exit_blocks/management", "management"}, {"/entry_conditions/0/block", "block"},
      {"/order_type/params", "params"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pointer);
    // A fresh copy for each case leaves exactly one key absent.
    Json broken = spec;
    Json::json_pointer ptr(c.pointer);
    // The parent pointer finds the object that holds the key: "/entry_conditions/0/block" erases
    // "block" from the first entry, and "/order_type" erases from the root.
    broken[ptr.parent_pointer()].erase(ptr.back());
    try {
      genome_from_json(broken);
      // Unlike FAIL, this does not return, so the remaining cases still run.
      ADD_FAILURE() << "accepted";
    } catch (const MissingKeyError& e) {
      EXPECT_EQ(e.key(), c.key);
    }
  }
}

}  // namespace
}  // namespace torvik::genome
