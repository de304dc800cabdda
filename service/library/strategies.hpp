// The strategy library's own routes in local and production mode: the owner's records listed
// newest first, a research record archived under the size and count limits, a record deleted.
// Every statement names the owner, so another owner's record is answered like a missing one.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"

#include <string_view>

namespace torvik::library {

// {"items": [{id, name, strategy, created_at, updated_at}, ...]}, newest `updated_at` first and
// equal times newest insertion first.
json::Json list_strategies(const service::Config& config, std::string_view owner);

// Stores `payload` under the trimmed `name`: 413 "Strategy record exceeds 64 KB" past 65,536
// bytes of stored text, 403 "Strategy archive limit reached (1000)" when the owner holds 1000
// records or more. Answers {id, name, archived_at}.
json::Json archive_strategy(const service::Config& config, std::string_view owner, std::string_view name,
                            const json::Json& payload);

// {"deleted": true}, or 404 "Archived strategy not found".
json::Json delete_strategy(const service::Config& config, std::string_view owner, std::string_view id);

}  // namespace torvik::library
