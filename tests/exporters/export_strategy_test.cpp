// The strategy of an export read once for both generators: a genome's parts with their defaults,
// and the refusals both generators give alike for one malformed genome.
#include "exporters/export_strategy.hpp"

#include "engine/errors/errors.hpp"
#include "exporters/exporters.hpp"
#include "tests/exporters/ea_cases.hpp"
#include "tests/exporters/modular_cases.hpp"

#include <gtest/gtest.h>

namespace torvik::exporters {
namespace {

using testing::block_params;
using testing::default_request;
using testing::modular_genome;

// "<kind>: <message>" of what the call raises, or "(accepted)".
template <class Generate>
std::string outcome(Generate&& generate) {
  // Only these three error types become text. Another exception leaves the helper and fails the
  // calling test. The kind goes in front of the message so that two generators throwing different
  // types with equal wording still compare as different.
  try {
    (void)generate();
  } catch (const InvalidValueError& e) {
    return std::string("InvalidValue: ") + e.what();
  } catch (const TypeMismatchError& e) {
    return std::string("TypeMismatch: ") + e.what();
  } catch (const MissingKeyError& e) {
    return std::string("MissingKey: ") + e.what();
  }
  return "(accepted)";
}

// Reads one genome with several gaps for both targets and expects the same parts each time, then
// reads a plain family specification, which must come back as the other alternative of the
// variant.
TEST(ExportStrategy, AGenomeIsReadIntoItsPartsWithEmptyMappingsForWhatItLeavesOut) {
  // The second entry has null params, which must read as an empty mapping. The final true asks for
  // a stop order, seen below as stop_order.
  Json genome = modular_genome({{"ema_cross", block_params("ema_cross", 1)}, {"donchian_channel_breakout", nullptr}}, true);
  genome["family"] = "EMA crossover";  // a genome whatever its family says
  genome["exit_blocks"]["management"].erase("params");
  // An empty array counts as left out, while the refusal test below shows that a filled one such
  // as [1] is a type mismatch.
  genome["order_type"]["params"] = Json::array();
  for (const ExportTarget target : {ExportTarget::ExpertAdvisor, ExportTarget::PineScript}) {
    const ExportStrategy read = read_export_strategy(genome, target);
    const auto* g = std::get_if<ModularGenome>(&read);
    // An ASSERT rather than an EXPECT, because the lines below dereference g. The size check after
    // it guards the indexing of entries in the same way.
    ASSERT_NE(g, nullptr);
    ASSERT_EQ(g->entries.size(), 2u);
    EXPECT_EQ(g->entries[0].block, "ema_cross");
    EXPECT_EQ(g->entries[0].params, block_params("ema_cross", 1));
    EXPECT_EQ(g->entries[1].block, "donchian_channel_breakout");
    EXPECT_EQ(g->entries[1].params, Json::object());
    EXPECT_TRUE(g->stop_order);
    EXPECT_EQ(g->exit_params, genome["exit_blocks"]["sl_tp"]["params"]);
    EXPECT_EQ(g->management_params, Json::object());
    EXPECT_EQ(g->order_params, Json::object());
  }
  const ExportStrategy family =
      read_export_strategy(Json{{"family", "EMA crossover"}, {"params", nullptr}}, ExportTarget::PineScript);
  ASSERT_TRUE(std::holds_alternative<FamilySpec>(family));
  EXPECT_EQ(std::get<FamilySpec>(family).family, "EMA crossover");
  EXPECT_EQ(std::get<FamilySpec>(family).params, Json::object());
}

// Each row changes one place of a genome that both generators accept. The last row is that genome
// unchanged, which proves that the refusals come from the change and not from the starting point.
TEST(ExportStrategy, BothGeneratorsRefuseOneMalformedGenomeAlike) {
  const Json one = modular_genome({{"ema_cross", block_params("ema_cross", 1)}}, false);
  // Works on a copy, so one stays intact for the rows that follow. The pointer replaces the value
  // at its path and leaves its neighbours alone.
  const auto with = [&](const Json::json_pointer& at, const Json& value) {
    Json g = one;
    g[at] = value;
    return g;
  };
  const auto without = [&](const Json::json_pointer& at) {
    Json g = one;
    // Erasing needs the enclosing object and the last key: "/exit_blocks/sl_tp" becomes parent
    // "/exit_blocks" and key "sl_tp".
    g[at.parent_pointer()].erase(at.back());
    return g;
  };
  using P = Json::json_pointer;
  // The expected text is the result of outcome, kind included. Four copies of the first entry test
  // the upper limit of three, and the empty array tests the lower limit of one.
  const std::pair<Json, std::string> cases[] = {
      {with(P("/entry_conditions"), Json::array()),
       "InvalidValue: A modular_gp strategy must carry 1 to 3 entry_conditions blocks"},
      {with(P("/entry_conditions"), Json::array({one["entry_conditions"][0], one["entry_conditions"][0],
                                                 one["entry_conditions"][0], one["entry_conditions"][0]})),
       "InvalidValue: A modular_gp strategy must carry 1 to 3 entry_conditions blocks"},
      {without(P("/exit_blocks/sl_tp")), "InvalidValue: Unsupported modular_gp exit blocks"},
      {with(P("/exit_blocks/management/block"), "exit_time"), "InvalidValue: Unsupported modular_gp exit blocks"},
      {with(P("/order_type"), "order_market_next_open"), "InvalidValue: Unsupported modular_gp order block"},
      // A params value that is no mapping is refused wherever it stands, never read as defaults.
      {with(P("/entry_conditions/0/params"), Json::array({5, 20})), "TypeMismatch: params must be a mapping, got [5, 20]"},
      {with(P("/exit_blocks/sl_tp/params"), 2.5), "TypeMismatch: params must be a mapping, got 2.5"},
      {with(P("/exit_blocks/management/params"), "trail"), "TypeMismatch: params must be a mapping, got \"trail\""},
      {with(P("/order_type/params"), Json::array({1})), "TypeMismatch: params must be a mapping, got [1]"},
      {with(P("/exit_blocks/sl_tp/params/sl_mult"), "two"), ""},  // each generator's own reading
      {one, "(accepted)"},
  };
  for (const auto& [genome, expected] : cases) {
    SCOPED_TRACE(json::dumps(genome));
    const std::string ea = outcome([&] { return generate_ea(genome, default_request()); });
    const std::string pine = outcome([&] { return generate_pinescript(genome, {.name = "n", .strategy_id = "abc"}); });
    // An empty expectation means that both must refuse but may word it differently. Here sl_mult
    // is "two" inside a proper mapping, so the shared reading has nothing to object to and each
    // generator meets the bad number itself.
    if (expected.empty()) {
      EXPECT_NE(ea, "(accepted)");
      EXPECT_NE(pine, "(accepted)");
      continue;
    }
    EXPECT_EQ(ea, expected);
    EXPECT_EQ(pine, expected);
  }
}

}  // namespace
}  // namespace torvik::exporters
