/*
 * Checks how the modular_gp_blocks setting is read and then used. read_modular_gp_blocks rejects a
 * wrong container shape with a message that names the key, yet tolerates unknown contents inside a
 * well-shaped list. Its result feeds two consumers: the entry and order pools that genomes draw
 * from, and the management toggles that zero parameters in place. Settings are written as JSON
 * text, so each case goes through the same parse as real input.
 */
#include "engine/genome/genome.hpp"
#include "engine/errors/errors.hpp"

#include <gtest/gtest.h>

namespace torvik::genome {
namespace {

// Copies the views into owned strings so that a full catalogue can stand as the expected pool
// beside hand-written lists.
std::vector<std::string> whole(std::span<const std::string_view> catalogue) {
  return {catalogue.begin(), catalogue.end()};
}

TEST(BlocksSetting, WrongShapesAreRefusedUpFrontNamingTheKey) {
  struct Case {
    const char* setting;
    const char* message;
  };
  const Case cases[] = {
      {"5", "modular_gp_blocks must be an object"},
      {R"("rsi_level")", "modular_gp_blocks must be an object"},
      {R"(["rsi_level"])", "modular_gp_blocks must be an object"},
      // a text must not pass for the ids it happens to contain
      {R"({"entry": "rsi_level, ema_cross"})", "modular_gp_blocks entry must be a list of block ids"},
      {R"({"entry": 3})", "modular_gp_blocks entry must be a list of block ids"},
      {R"({"entry": {"rsi_level": true}})", "modular_gp_blocks entry must be a list of block ids"},
      {R"({"order": "order_market_next_open"})", "modular_gp_blocks order must be a list of block ids"},
      {R"({"order": 1.5})", "modular_gp_blocks order must be a list of block ids"},
      {R"({"management": ["trailing"]})", "modular_gp_blocks management must be an object"},
      {R"({"management": "trailing"})", "modular_gp_blocks management must be an object"},
      {R"({"management": false})", "modular_gp_blocks management must be an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    try {
      read_modular_gp_blocks(json::parse(c.setting));
      // Reached only when nothing was thrown; without it a setting that is accepted by mistake
      // would pass the case unnoticed.
      ADD_FAILURE() << "accepted";
    } catch (const InvalidValueError& e) {
      EXPECT_STREQ(e.what(), c.message);
      // The catch also takes types derived from InvalidValueError, so the cast makes sure the
      // error is not a DataValidationError as well.
      EXPECT_EQ(dynamic_cast<const DataValidationError*>(&e), nullptr);
    }
  }
}

TEST(BlocksSetting, PoolsKeepCatalogueOrderAndFallBackToTheWholeCatalogue) {
  const auto all_entries = whole(MODULAR_GP_ENTRY_BLOCKS);
  const auto all_orders = whole(MODULAR_GP_ORDER_BLOCKS);
  struct Case {
    const char* setting;
    std::vector<std::string> entry_pool, order_pool;
  };
  // Unknown ids, non-texts and repeats are dropped, and matching is case-sensitive. A list left
  // with no known id counts as unset: "nope" and "RSI_LEVEL" give the whole catalogue, not an
  // empty pool.
  const Case cases[] = {
      {"null", all_entries, all_orders},
      {"{}", all_entries, all_orders},
      {R"({"entry": null, "order": []})", all_entries, all_orders},
      {R"({"entry": ["rsi_level", "ema_cross"]})", {"ema_cross", "rsi_level"}, all_orders},
      {R"({"entry": ["rsi_level", "rsi_level", 7, "nope"]})", {"rsi_level"}, all_orders},
      {R"({"entry": ["nope", "RSI_LEVEL"]})", all_entries, all_orders},
      {R"({"order": ["order_stop_atr_breakout"]})", all_entries, {"order_stop_atr_breakout"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.setting);
    auto blocks = read_modular_gp_blocks(json::parse(c.setting));
    EXPECT_EQ(modular_gp_entry_pool(blocks), c.entry_pool);
    EXPECT_EQ(modular_gp_order_pool(blocks), c.order_pool);
  }
}

TEST(BlocksSetting, OnlyTheBooleanFalseSwitchesAManagementRuleOff) {
  struct Case {
    const char* management;
    const char* after;
  };
  // Values that are merely falsy, such as 0 and null, leave the rule on, and so does the text
  // "false".
  const Case cases[] = {
      {"{}", R"({"trail_atr_mult": 1.25, "be_trigger_r": 0.5, "max_bars": 48})"},
      {R"({"trailing": false})", R"({"trail_atr_mult": 0.0, "be_trigger_r": 0.5, "max_bars": 48})"},
      {R"({"trailing": 0, "breakeven": null, "time_exit": true})",
       R"({"trail_atr_mult": 1.25, "be_trigger_r": 0.5, "max_bars": 48})"},
      {R"({"trailing": "false"})", R"({"trail_atr_mult": 1.25, "be_trigger_r": 0.5, "max_bars": 48})"},
      {R"({"trailing": false, "breakeven": false, "time_exit": false})",
       R"({"trail_atr_mult": 0.0, "be_trigger_r": 0.0, "max_bars": 0})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.management);
    auto blocks = read_modular_gp_blocks(Json{{"management", json::parse(c.management)}});
    Json params = {{"trail_atr_mult", 1.25}, {"be_trigger_r", 0.5}, {"max_bars", 48}};
    Json& returned = modular_gp_apply_management_toggles(params, blocks);
    // The function edits the caller's object and returns that same object, so comparing addresses
    // rules out a returned copy.
    EXPECT_EQ(&returned, &params);
    // Comparing the dumped text also pins the number type: a switched-off max_bars stays the
    // integer 0, while the two multipliers become 0.0.
    EXPECT_EQ(json::dumps(params), c.after);
  }
}

}  // namespace
}  // namespace torvik::genome
