// The durable side of runs: the status writes of the `runs` table, the run result file saved
// together with its row, and the names both use.
//
//   persist_run_result(config, id, result, "UPDATE runs SET status='completed', result_json=? WHERE id=?",
//                      {stored_json(result), id});
//
// A save writes and syncs a temporary file beside the target, runs the caller's UPDATE under the
// write lock, and only when it changed exactly one row renames the file over the target (the
// folder is synced after) before the commit. A failed save leaves no temporary file and the
// previous file and row as they were.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/core/database.hpp"

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace torvik::service::runs {

inline constexpr const char* kChangedBeforeSave = "The run changed before its result could be saved";

// 32 lowercase hexadecimal digits.
bool is_run_id(std::string_view text);
// A fresh run id: the hex text of a random (version 4) UUID.
std::string new_run_id();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string utc_now_text();
// Wall-clock seconds since the epoch, with fraction.
double epoch_seconds();

// A loader's text with every mention of the dataset file's path replaced by the dataset name, so
// that no server path reaches a reply or a stored error.
std::string without_path(std::string text, const std::string& path, const std::string& dataset);

// RESULT_DIR / (run id + ".json").
std::filesystem::path result_file(const Config& config, const std::string& run_id);

// Writes status and payload in one statement by id; a missing row changes nothing. The payload
// is encoded first: a non-finite number throws InvalidValueError and nothing is written.
void update_run(const Config& config, const std::string& run_id, const std::string& status, const json::Json& payload);

// Raises InvalidValueError "Run ID must be a 32-character lowercase hexadecimal value" (nothing
// written), HttpError 409 kChangedBeforeSave when the statement changed other than one row, and
// any encoder, file or database error unchanged.
void persist_run_result(const Config& config, const std::string& run_id, const json::Json& result,
                        std::string_view statement, const std::vector<SqlValue>& parameters);

// Removes the temporary files an interrupted save left in the results folder; answers how many.
std::size_t sweep_result_temporaries(const Config& config);

}  // namespace torvik::service::runs
