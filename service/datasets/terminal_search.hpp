// Finding a MetaTrader 5 terminal's program file on this computer.
#pragma once

#include "service/core/config.hpp"

#include <optional>
#include <string>

namespace torvik::service::datasets {

// The candidates in order: "terminal64.exe", else "terminal.exe", on the folders of PATH; then in
// each entry of the folders ProgramFiles and ProgramFiles(x86) name, "terminal64.exe" before
// "terminal.exe"; then "terminal64.exe" in each entry of APPDATA/MetaQuotes/Terminal. Only set,
// non-empty variables are searched, entries in name order; a folder that cannot be read ends its
// own scan only. The first candidate that is a regular file now, absolute with links resolved.
std::optional<std::string> find_mt5_installation(const Environment& env);

}  // namespace torvik::service::datasets
