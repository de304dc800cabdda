// The database's tables, the one migration and the recovery of interrupted runs, run once as one
// block when the service loads.
#pragma once

#include "engine/json/json.hpp"

#include <cstddef>
#include <filesystem>
#include <string>

namespace torvik::service {

// The text of the stored JSON of every service table (non-ASCII kept, non-finite numbers refused).
std::string stored_json(const json::Json& value);

// The record of a run that a previous process left queued, running or paused.
json::Json interrupted_run_record(const std::string& run_id);

// Creates the eleven tables, adds runs.owner_email and runs.request_json to an older file and
// marks every running or paused run, and every queued run without a kept request, failed (one
// transaction); queued runs with their request stay queued for the runs service to take up. Answers the number of runs marked failed. Throws DatabaseError.
std::size_t prepare_database(const std::filesystem::path& db_path);

}  // namespace torvik::service
