/*
 * Builds one ranking of genome ids per classification row from the entries' out-of-sample metrics,
 * and returns them with a description of each row and fixed definition texts. Each board is
 * computed independently, so an entry can appear on several and be absent from others.
 */
#include "engine/scoring/leaderboards.hpp"

#include "engine/errors/errors.hpp"
#include "engine/scoring/metric_values.hpp"
#include "engine/scoring/screen_values.hpp"
#include "engine/scoring/tables.hpp"

#include <algorithm>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace torvik::scoring {
namespace {

// Points at the id inside the caller's entries, so sorting moves no JSON values; the entries must
// outlive the ranking.
struct Ranked {
  const Json* genome_id;
  double value;
};

const Json& metrics_of(const Json& entry) {
  // Static because the function returns a reference, which must stay valid when the entry has no
  // metrics object.
  static const Json empty = Json::object();
  const Json& m = value_or_null(entry, "oos_metrics");
  return m.is_object() ? m : empty;
}

std::optional<double> board_value(const Json& m, std::string_view field) {
  const Json& v = value_or_null(m, field);
  if (!is_missing_metric(v)) return real_of(v, field);
  // Stored metrics hold a null where the profit factor was plus infinity (no losing trade).
  if (field == "profit_factor" && metric_or_zero(m, "net_return_pct") > 0.0 &&
      whole_metric_or_zero(m, "trades") > 0) {
    return std::numeric_limits<double>::infinity();
  }
  return std::nullopt;
}

Json board(const Json& entries, const ClassificationFilter& row) {
  std::vector<Ranked> ranked;
  for (const Json& entry : entries) {
    const auto v = board_value(metrics_of(entry), row.field);
    // An entry without a value for this field is left off the board, not ranked as 0. Its
    // genome_id is not examined either, so a missing id throws only for an entry that would be
    // ranked.
    if (!v) continue;
    if (!entry.contains("genome_id")) throw MissingKeyError("genome_id");
    ranked.push_back({&entry["genome_id"], *v});
  }
  // Any direction other than "desc" ranks the smallest value first. The stable sort leaves ties in
  // input order, and an infinite profit factor leads a descending board.
  if (row.direction == "desc") {
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.value > b.value; });
  } else {
    std::stable_sort(ranked.begin(), ranked.end(), [](const Ranked& a, const Ranked& b) { return a.value < b.value; });
  }
  Json ids = Json::array();
  // Cuts after sorting, so the best entries are kept; a shorter ranking is returned whole.
  for (std::size_t i = 0; i < ranked.size() && i < kLeaderboardSize; ++i) ids.push_back(*ranked[i].genome_id);
  return ids;
}

}  // namespace

Json classification_leaderboards(const Json& entries) {
  static const Json no_entries = Json::array();
  // Input that is not an array still gives the full structure, with an empty list for each board.
  const Json& list = entries.is_array() ? entries : no_entries;
  Json filters = Json::array();
  Json boards = Json::object();
  for (const ClassificationFilter& row : CLASSIFICATION_FILTERS) {
    Json f = Json::object();
    f["key"] = std::string(row.key);
    f["label"] = std::string(row.label);
    f["field"] = std::string(row.field);
    f["direction"] = std::string(row.direction);
    f["unit"] = std::string(row.unit);
    filters.push_back(std::move(f));
    boards[std::string(row.key)] = board(list, row);
  }
  Json definitions = Json::object();
  definitions["max_daily_drawdown_pct"] = "Worst single-day loss (close to close) in the simulated window.";
  definitions["max_trailing_drawdown_pct"] =
      "Largest fall from the running equity high-water mark, in % of the starting balance.";
  definitions["consistency_factor"] =
      "100 x (1 - share of net profit made on the best single day); higher means profit is spread over "
      "more days.";

  Json out = Json::object();
  out["filters"] = std::move(filters);
  out["leaderboards"] = std::move(boards);
  out["definitions"] = std::move(definitions);
  return out;
}

}  // namespace torvik::scoring
