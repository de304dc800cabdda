// The terminal history import: a signed-in user's import ticket for one symbol, timeframe and
// range of a linked account, the ticket's settings for the link expert advisor, and the numbered
// chunks of bars it posts, the last of which assembles the dataset in the owner's import folder.
//
// Chunks are checked bar by bar before anything is stored and kept in their canonical text; a
// chunk sent again with the same content is harmless, other content under a used index is
// refused. The rows of a completed import's chunks are deleted when it is marked complete, and
// those of expired pending tickets when the service starts.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/datasets/link_state.hpp"
#include "service/datasets/terminal_link.hpp"

#include <string>

namespace torvik::service::datasets {

inline constexpr std::size_t kTicketBytes = 18;  // 24 characters
inline constexpr std::int64_t kTicketSeconds = 60 * 60;
inline constexpr std::int64_t kMaxImportBars = 250'000;

inline constexpr const char* kTicketInvalid = "Import ticket is invalid, expired or already complete";

// The route bodies; each raises web::HttpError with its refusal.
json::Json start_import(const Config& config, const LinkState& state, const std::string& user, const json::Json& body);
json::Json import_config(const Config& config, const LinkState& state, const LinkCaller& link, const std::string& ticket);
json::Json import_chunk(const Config& config, const LinkState& state, const LinkCaller& link, const json::Json& body);

// Deletes the chunk rows of expired pending imports and of completed ones; answers how many.
std::int64_t sweep_import_chunks(const Config& config, const LinkState& state);

}  // namespace torvik::service::datasets
