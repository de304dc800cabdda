/*
 * Turns a run's progress calls and event records into one status line, and a finished result into
 * a summary of several lines. progress() stores the stage and percentage and then asks for a draw;
 * event() just updates the best figures, which appear at the next draw. draw() limits its own rate
 * and leaves a live line open, so finish() has to run before other output goes to the same stream.
 * run_summary() shares no state with the class, just the small helpers that turn a missing number
 * into "n/a".
 */
#include "app/run_progress.hpp"

#include "engine/metrics/metric_keys.hpp"
#include "engine/json/value_reader.hpp"

#include <algorithm>
#include <cmath>
#include <sys/ioctl.h>
#include <unistd.h>

namespace torvik::app {

using json::Json;

namespace {

// The pattern must take exactly one double. Text beyond 63 characters is cut but still terminated.
std::string format(const char* pattern, double value) {
  char text[64];
  std::snprintf(text, sizeof text, pattern, value);
  return text;
}

// A number of a stored record, or nullopt for null and anything that is no number.
std::optional<double> number(const Json& record, const char* key) {
  const Json* v = json::find(record, key);
  if (v == nullptr || !v->is_number()) return std::nullopt;
  return json::stored_real(*v, key);
}

std::string signed_pct(const Json& record, const char* key) {
  const auto v = number(record, key);
  return v ? format("%+.2f%%", *v) : "n/a";
}

std::string plain(const Json& record, const char* key, const char* pattern = "%.2f") {
  const auto v = number(record, key);
  if (!v) return "n/a";
  if (json::find(record, key)->is_number_integer()) return std::to_string(json::stored_count(*json::find(record, key), key));
  return format(pattern, *v);
}

std::string text_of(const Json& record, const char* key) {
  const Json* v = json::find(record, key);
  return v != nullptr && v->is_string() ? v->get<std::string>() : "";
}

// The ioctl fails when the stream is no terminal, and a terminal may report 0 columns. Both cases,
// and widths up to 20, fall back to 100.
int terminal_width(std::FILE* out) {
  winsize size{};
  if (::ioctl(fileno(out), TIOCGWINSZ, &size) == 0 && size.ws_col > 20) return size.ws_col;
  return 100;
}

std::string figures(const Json& metrics) {
  return "net " + signed_pct(metrics, metrics::kNetReturnPct) + " · max drawdown " +
         signed_pct(metrics, metrics::kMaxDrawdownPct) + " · trades " + plain(metrics, metrics::kTrades) + " · profit factor " +
         plain(metrics, metrics::kProfitFactor) + " · Sharpe " + plain(metrics, metrics::kSharpeDailyAnnualized);
}

}  // namespace

// Fractions of a second are dropped: 3723.9 gives 3723 / 3600 = 1, 3723 / 60 % 60 = 2 and 3723 %
// 60 = 3, so "1:02:03". Hours keep counting past 24.
std::string clock_text(double seconds) {
  // With 0.0 as its first argument, std::max turns a NaN as well as a negative value into 0 before
  // the cast.
  const auto s = static_cast<std::int64_t>(std::max(0.0, seconds));
  char text[32];
  if (s >= 3600) {
    std::snprintf(text, sizeof text, "%lld:%02lld:%02lld", static_cast<long long>(s / 3600),
                  static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  } else {
    std::snprintf(text, sizeof text, "%lld:%02lld", static_cast<long long>(s / 60), static_cast<long long>(s % 60));
  }
  return text;
}

RunProgress::RunProgress(std::FILE* out, bool live)
    : out_(out), live_(live), start_(std::chrono::steady_clock::now()) {}

void RunProgress::progress(const std::string& stage, std::int64_t current, std::int64_t total,
                           const std::string& message) {
  // Compared before apply() is handed the new stage; afterwards the change could no longer be seen
  // and the line would wait for the draw interval.
  const bool new_stage = stage != record_.phase;
  // Wall-clock seconds for the record; draw() measures elapsed time on the steady clock, which
  // clock adjustments do not move.
  const double now = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  record_.apply({stage, current, total, message, std::nullopt}, now);
  percent_ = record_.percent.get<double>();
  draw(new_stage);
}

void RunProgress::event(const Json& record) {
  const std::string type = text_of(record, "type");
  const std::string stage = text_of(record, "stage");
  if (type == "candidate" && stage == "is_search" && record.value("qualified", false)) {
    const auto fitness = number(record, "fitness");
    // A tie keeps the earlier candidate. Fitness and id change together, so best_text() shows a
    // matching pair.
    if (fitness && (!best_is_fitness_ || *fitness > *best_is_fitness_)) {
      best_is_fitness_ = fitness;
      best_is_id_ = text_of(record, "genome_id");
    }
  } else if (type == "bank_update") {
    // The bank's figure replaces the stored one even when it is lower, while the ranking branch
    // below can only raise it.
    if (const auto net = number(record, "best_oos_net_pct")) best_oos_net_ = net;
  } else if (type == "candidate" && stage == "oos_ranking" && record.value("qualified", false)) {
    const auto net = number(record.value("metrics", Json::object()), metrics::kNetReturnPct);
    if (net && (!best_oos_net_ || *net > *best_oos_net_)) best_oos_net_ = net;
  }
}

std::string RunProgress::best_text() const {
  std::string out;
  if (best_is_fitness_) out = "best IS fitness " + format("%+.2f", *best_is_fitness_) + " (" + best_is_id_ + ")";
  if (best_oos_net_) out += std::string(out.empty() ? "" : " · ") + "best OOS net " + format("%+.2f%%", *best_oos_net_);
  return out;
}

void RunProgress::draw(bool force) {
  const auto now = std::chrono::steady_clock::now();
  const double since_draw = std::chrono::duration<double>(now - last_draw_).count();
  // A skipped draw leaves last_draw_ alone, so the interval counts from the last line written. A
  // stage change passes force and is shown at once.
  if (!force && since_draw < (live_ ? 0.1 : 10.0)) return;
  last_draw_ = now;
  const double elapsed = std::chrono::duration<double>(now - start_).count();
  std::string line = "[" + record_.phase + "] " + format("%.1f%%", percent_) + " · " + clock_text(elapsed) + " elapsed";
  // The estimate assumes a steady pace: 25 % after 60 s gives 60 * 75 / 25 = 180 s, shown as
  // "~3:00 left". The 5 % floor also keeps the division away from zero.
  if (percent_ >= 5.0 && elapsed >= 2.0) {
    line += " · ~" + clock_text(elapsed * (100.0 - percent_) / percent_) + " left";
  }
  const std::string best = best_text();
  if (!best.empty()) line += " · " + best;
  if (live_) {
    // Bytes, not characters: the line may be cut a little short when it holds middle dots.
    const auto width = static_cast<std::size_t>(terminal_width(out_) - 1);
    if (line.size() > width) line.resize(width);
    // The carriage return goes back to the start of the current row and the escape sequence clears
    // what a longer previous line left there. The spare column keeps the text from wrapping, after
    // which the return would no longer reach its start.
    std::fprintf(out_, "\r%s\033[K", line.c_str());
    line_open_ = true;
  } else {
    std::fprintf(out_, "%s · %s\n", line.c_str(), record_.message.c_str());
  }
  std::fflush(out_);
}

void RunProgress::finish() {
  // Live draws alone set line_open_, so plain output gets no blank line and a second call adds
  // none.
  if (line_open_) std::fputs("\n", out_);
  line_open_ = false;
  std::fflush(out_);
}

std::string run_summary(const Json& result, const std::string& written_to) {
  const Json& strategy = result.value("selected_strategy", Json::object());
  const Json& leaderboard = result.value("candidate_leaderboard_oos", Json::array());
  std::string selected_id;
  for (const Json& row : leaderboard) {
    // The id is found by comparing whole strategies. The first equal row wins; without a match the
    // id stays empty.
    if (row.value("strategy", Json()) == strategy) {
      selected_id = text_of(row, "genome_id");
      break;
    }
  }
  std::string out = "Selected strategy: " + text_of(strategy, "family") + " " + selected_id + "\n";
  out += "  In sample:      " + figures(result.value("is_metrics", Json::object())) + "\n";
  out += "  Out of sample:  " + figures(result.value("oos_metrics", Json::object())) + "\n";

  const Json& mc = result.value("monte_carlo", Json::object());
  if (mc.value("available", false)) {
    const Json& net = mc.value("net_return_pct_percentiles", Json::object());
    const Json& dd = mc.value("max_drawdown_pct_percentiles", Json::object());
    out += "  Monte Carlo:    " + plain(mc, "iterations") + " paths · net p5 " + signed_pct(net, "5") + " · p50 " +
           signed_pct(net, "50") + " · p95 " + signed_pct(net, "95") + " · max drawdown p5 " +
           signed_pct(dd, "5") + " · losing paths " + plain(mc, "probability_negative_return_pct", "%.1f") + "%\n";
  } else {
    out += "  Monte Carlo:    not available (" + text_of(mc, "reason") + ")\n";
  }

  const Json& wfo = result.value("wfo", Json::object());
  // The null default sends a missing aggregate and a stored null down the same branch.
  const Json& aggregate = wfo.value("aggregate", Json());
  if (aggregate.is_object()) {
    const std::string windows = plain(aggregate, "test_folds");
    out += "  Walk-forward:   re-tested on " + windows + (windows == "1" ? " anchored window" : " anchored windows") +
           ", no re-optimisation · net " +
           signed_pct(aggregate, metrics::kNetReturnPct) + " · max drawdown " + signed_pct(aggregate, metrics::kMaxDrawdownPct) +
           "\n";
  } else {
    out += "  Walk-forward:   no fold was tested\n";
  }

  const Json& robustness = result.value("robustness", Json::object());
  const Json& checks = robustness.value("checks", Json::array());
  // Three checks of which "x" fails give "2/3 passed (failed: x)"; an empty list gives "0/0
  // passed". A check without a "passed" field counts as failed.
  std::int64_t passed = 0;
  std::string failed;
  for (const Json& check : checks) {
    if (check.value("passed", false)) {
      ++passed;
    } else {
      failed += (failed.empty() ? "" : ", ") + text_of(check, "id");
    }
  }
  out += "  Gates:          " + std::to_string(passed) + "/" + std::to_string(checks.size()) + " passed" +
         (failed.empty() ? "" : " (failed: " + failed + ")") + "\n";
  const Json& summary = result.value("validation_summary", Json::object());
  out += "  Candidate bank: " + plain(summary, "bank_size") + " members, " + plain(summary, "bank_passed_all_gates") +
         " passed all gates\n";
  const std::string warning = text_of(result, "candidate_selection_warning");
  if (!warning.empty()) out += "  Warning:        " + warning + "\n";
  out += "Result written to " + written_to + "\n";
  return out;
}

}  // namespace torvik::app
