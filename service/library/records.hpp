// What the library routes share: the record id and time forms, the stored text of a strategy
// record, the owner's rows of `strategies` and the caller's completed runs.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace torvik::library {

using json::Json;

inline constexpr std::size_t kRecordBytes = 65'536;
inline constexpr long long kArchiveLimit = 1000;

// 32 lower-case hexadecimal digits of a random version-4 UUID.
std::string new_record_id();
// The current UTC time as "%Y-%m-%dT%H:%M:%SZ".
std::string iso_now();
// True for exactly 32 hexadecimal digits, either case.
bool is_hex_id(std::string_view id);

// The stored one-line text of a record (", " and ": ", member order kept, non-ASCII raw).
// Raises HttpError 422 "Strategy record holds a number that is not finite" for NaN or an
// infinity anywhere in it.
std::string stored_text(const Json& record);

// A row of `strategies` read for an export: its name and parsed record.
struct StoredStrategy {
  std::string name;
  Json record;
};
std::optional<StoredStrategy> find_strategy(const service::Config& config, std::string_view id, std::string_view owner);

// The parsed `result_json` of the owner's run of that id whose status is "completed".
std::optional<Json> completed_run_result(const service::Config& config, std::string_view run_id, std::string_view owner);

// The source run snapshot of a run result: selected_strategy (null when missing),
// selection_config, dataset and run (each an empty object when missing or empty), in this order.
Json source_run_snapshot(const Json& result);

// The desktop archive's body for the account service: {name, payload} with the name as sent and
// the payload (an empty object when empty) given, as its last member, the snapshot of the
// owner's completed local run when its `run_id` names one and it carries no snapshot yet.
Json desktop_archive_body(const service::Config& config, std::string_view owner, const Json& name, const Json& payload);

}  // namespace torvik::library
