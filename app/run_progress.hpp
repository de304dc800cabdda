// How the run command shows a research run while it works: one live line on a terminal
// (stage, percentage, elapsed and estimated time, the best candidate so far), plain progress
// lines otherwise, and the short summary of the finished result. The progress record and its
// percentage are the engine's (engine/run/run_progress.hpp); only the showing is here.
#pragma once

#include "engine/json/json_fwd.hpp"
#include "engine/run/run_progress.hpp"

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

namespace torvik::app {

// "0:42", "12:05", "1:02:03".
std::string clock_text(double seconds);

class RunProgress {
 public:
  // `live`: redraw one line in place (a terminal); otherwise write a plain line at every stage
  // change and at most every ten seconds within a stage.
  RunProgress(std::FILE* out, bool live);

  void progress(const std::string& stage, std::int64_t current, std::int64_t total, const std::string& message);
  void event(const json::Json& record);
  // Ends the live line so later output starts on a line of its own.
  void finish();

  // The best candidate so far, as the line shows it ("" before the first one).
  std::string best_text() const;

 private:
  void draw(bool force);

  std::FILE* out_;
  bool live_;
  std::chrono::steady_clock::time_point start_;
  std::chrono::steady_clock::time_point last_draw_{};
  run::RunProgressRecord record_;
  double percent_ = 0.0;
  bool line_open_ = false;
  std::optional<double> best_is_fitness_;
  std::string best_is_id_;
  std::optional<double> best_oos_net_;
};

// The summary of a run result: the selected strategy with its in-sample and out-of-sample
// figures, the Monte Carlo percentiles, the walk-forward aggregate, the gates passed and where
// the result was written.
std::string run_summary(const json::Json& result, const std::string& written_to);

}  // namespace torvik::app
