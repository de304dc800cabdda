// The terminal history dataset: the CSV of a terminal's bars and the metadata sidecar beside it,
// written by the link import and by the local terminal download. Each file is staged in the
// import folder's staging folder, synced and renamed into place, so a listing never shows half of
// either; the CSV goes first, so a sidecar never stands beside a missing CSV.
#pragma once

#include "engine/json/json.hpp"
#include "service/datasets/terminal_bars.hpp"

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace torvik::service::datasets {

inline constexpr const char* kTerminalCsvHeader = "datetime,open,high,low,close,tick_volume,real_volume,spread";

// Of the bars with one datetime text the last kept, in ascending order of the texts.
std::vector<TerminalBar> unique_by_time_text(std::vector<TerminalBar> bars);

// The CSV: the header, then one line per bar, fields quoted only when they hold a comma, a quote
// or a line break, prices in their shortest float text.
std::string terminal_csv_text(const std::vector<TerminalBar>& bars);
// The sidecar: indented by two, non-ASCII kept, no final line end.
std::string sidecar_text(const json::Json& metadata);
// "X.csv" -> "X.metadata.json".
std::string sidecar_name(const std::string& csv_name);

// Writes the CSV and then the sidecar into `folder`, replacing files of those names. Throws
// std::system_error (or what `before_rename` throws) with nothing half written in place.
void write_terminal_dataset(const std::filesystem::path& folder, const std::string& csv_name,
                            const std::vector<TerminalBar>& bars, const json::Json& metadata,
                            const std::function<void(const std::filesystem::path&)>& before_rename = {});

}  // namespace torvik::service::datasets
