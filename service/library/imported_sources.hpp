// Imported MQL5 and Pine Script sources in local and production mode: the imports store a
// source with its static review as a record of the owner's library, a Pine Script record takes
// an edited source (reviewed again), and it downloads as a ".pine" file.
//
// Every refusal comes before anything is stored, in this order: the file name's extension (422),
// the reviewer's refusal of the source (422, its text), the stored text's size (413). Imports are
// not held back by the archive count (they raise it). Another owner's record answers like a
// missing one.
#pragma once

#include "engine/json/json.hpp"
#include "service/core/config.hpp"
#include "service/web/http.hpp"

#include <cstddef>
#include <string_view>

namespace torvik::library {

inline constexpr std::size_t kMql5RecordBytes = 65'536;
inline constexpr std::size_t kPineRecordBytes = 327'680;

inline constexpr const char* kPineNotFoundText = "Imported Pine Script was not found in this account's archive.";

// {id, name, analysis} of the new record {type "external_mql5", source, analysis,
// research_compatible false}, named by the file name's final component (100 code points).
json::Json import_mql5_source(const service::Config& config, std::string_view owner, std::string_view filename,
                              std::string_view source);

// The same for a ".pine" or ".txt" file, named without its extension, as "external_pinescript".
json::Json import_pinescript_source(const service::Config& config, std::string_view owner, std::string_view filename,
                                    std::string_view source);

// Replaces the source and review of the owner's Pine Script record `id` (its name, creation time
// and other members stay) and sets its update time; {id, name, analysis}.
json::Json update_pinescript_source(const service::Config& config, std::string_view owner, std::string_view id,
                                    std::string_view source);

// The record's source as "text/plain; charset=utf-8", an attachment named by the safe download
// name of its record name and ".pine".
service::web::Response download_pinescript_source(const service::Config& config, std::string_view owner,
                                                  std::string_view id);

}  // namespace torvik::library
