/*
 * Compares the daily returns of two stored runs and builds the presets reply. correlate_runs reads
 * both rows in one owner-bound query, turns each result into a series with daily_returns, and
 * keeps the dates found in both. Pearson's coefficient is then the covariance over the product of
 * the two deviations. Bad ids end as an HttpError, while too little or constant data ends as a
 * normal reply with available false and a reason.
 */
#include "service/runs/return_correlation.hpp"

#include "engine/json/value_reader.hpp"
#include "engine/scoring/tables.hpp"
#include "service/core/database.hpp"
#include "service/web/http_error.hpp"

#include <cmath>
#include <map>

namespace torvik::service::runs {

using json::Json;
using web::HttpError;

void define_correlation_request(web::Model& model) {
  for (const char* name : {"run_a", "run_b"}) {
    web::Field f = web::required_field(name, web::FieldType::Text);
    f.min_length = 10;
    f.max_length = 64;
    model.fields.push_back(std::move(f));
  }
}

std::vector<std::pair<std::string, double>> daily_returns(const Json& result) {
  // The map does two jobs: assignment lets a later row of one date win, and iteration yields the
  // dates in text order, which is time order for year-first dates.
  std::map<std::string, double> series;
  // A result whose member is not an array gives an empty series, which correlate_runs later
  // reports as too few aligned days.
  const Json& rows = json::value_or_null(result, "oos_daily_returns");
  if (rows.is_array()) {
    for (const Json& row : rows) {
      const Json& date = json::value_or_null(row, "date");
      const Json& value = json::value_or_null(row, "return");
      if (!date.is_string() || !value.is_number()) continue;
      series[date.get<std::string>()] = value.get<double>();
    }
  }
  return {series.begin(), series.end()};
}

namespace {

// An empty vector would divide zero by zero and give NaN, so correlate_runs calls this only after
// its minimum-days check.
double mean_of(const std::vector<double>& v) {
  double sum = 0.0;
  for (double x : v) sum += x;
  return sum / static_cast<double>(v.size());
}

// Population standard deviation (divisor n).
double deviation_of(const std::vector<double>& v, double mean) {
  double sum = 0.0;
  for (double x : v) sum += (x - mean) * (x - mean);
  return std::sqrt(sum / static_cast<double>(v.size()));
}

}  // namespace

Json correlate_runs(const Config& config, const Json& request, const std::string& owner) {
  const std::string a = request.at("run_a").get<std::string>();
  const std::string b = request.at("run_b").get<std::string>();
  const auto rows = db(config.DB_PATH, [&](DatabaseConnection& c) {
    // Another owner's run or an unfinished one simply yields no row, so the caller cannot tell it
    // from an unknown id.
    return c.execute("SELECT id,result_json FROM runs WHERE id IN (?,?) AND status='completed' AND owner_email=?",
                     {a, b, owner});
  });
  std::map<std::string, Json> results;
  for (const auto& row : rows) results[row.text("id")] = json::parse(row.text("result_json"));
  // One id twice would pass both lookups below on a single row, so it needs its own test.
  if (a == b) throw HttpError(422, "Choose two distinct completed runs");
  if (!results.contains(a) || !results.contains(b)) throw HttpError(404, "Both completed runs must exist");

  const auto series_a = daily_returns(results[a]);
  const auto series_b = daily_returns(results[b]);
  const std::map<std::string, double> lookup_b(series_b.begin(), series_b.end());
  std::vector<std::string> dates;
  std::vector<double> xs, ys;
  // Walking series_a in date order keeps dates, xs and ys parallel and sorted, so front and back
  // are the start and end of the overlap.
  for (const auto& [date, value] : series_a) {
    auto other = lookup_b.find(date);
    if (other == lookup_b.end()) continue;
    dates.push_back(date);
    xs.push_back(value);
    ys.push_back(other->second);
  }
  const auto not_available = [&](const char* reason) {
    Json reply = Json::object();
    reply["available"] = false;
    reply["reason"] = reason;
    reply["n"] = dates.size();
    reply["aligned_dates"] = dates;
    return reply;
  };
  if (dates.size() < kMinAlignedDays) return not_available("At least 30 aligned OOS daily observations are required");
  const double mx = mean_of(xs), my = mean_of(ys);
  const double sx = deviation_of(xs, mx), sy = deviation_of(ys, my);
  // A zero deviation would make the final quotient zero over zero.
  if (sx == 0.0 || sy == 0.0) return not_available("Pearson is undefined for a constant return series");
  double covariance = 0.0;
  for (std::size_t k = 0; k < xs.size(); ++k) covariance += (xs[k] - mx) * (ys[k] - my);
  // The divisor must match the n used in deviation_of, so that it cancels in the quotient.
  // Dividing by n - 1 here alone would inflate the result by 30/29 at 30 days.
  covariance /= static_cast<double>(xs.size());

  Json aligned = Json::array();
  for (std::size_t k = 0; k < dates.size(); ++k) {
    Json row = Json::object();
    row["date"] = dates[k];
    row["a"] = xs[k];
    row["b"] = ys[k];
    aligned.push_back(std::move(row));
  }
  Json reply = Json::object();
  reply["available"] = true;
  reply["method"] = "Pearson correlation of aligned OOS daily simple returns";
  reply["n"] = dates.size();
  reply["correlation"] = covariance / (sx * sy);
  reply["start"] = dates.front();
  reply["end"] = dates.back();
  reply["run_a"] = a;
  reply["run_b"] = b;
  reply["aligned_returns"] = std::move(aligned);
  return reply;
}

Json research_presets() {
  Json presets = Json::array();
  for (const scoring::PropPreset& p : scoring::PROP_PRESETS) {
    Json item = Json::object();
    item["id"] = std::string(p.id);
    item["label"] = std::string(p.label);
    item["rules"] = scoring::prop_rules_json(p);
    presets.push_back(std::move(item));
  }
  Json reply = Json::object();
  reply["presets"] = std::move(presets);
  reply["validation_gates"] = scoring::default_validation_gates_json();
  reply["disclaimer"] =
      "Rule presets are user-adjustable approximations for simulation; they are not affiliated with any prop firm.";
  return reply;
}

}  // namespace torvik::service::runs
