// The entry-block goldens (goldens/entry_blocks.txt) read into cases: each case's position,
// block id and params, and the declaration lines and conditions written for it.
#pragma once

#include "engine/json/json.hpp"
#include "tests/exporters/pine/pine_goldens.hpp"

#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

namespace torvik::testing::pine {

// One case starts at a line such as "== 1 ema_cross {...}", which is kept whole in header for use
// in failure traces.
struct EntryBlockCase {
  std::string header;
  std::int64_t index = 0;
  std::string block;
  json::Json params;
  std::vector<std::string> decl;
  std::string long_condition;
  std::string short_condition;
};

inline std::vector<EntryBlockCase> entry_block_cases() {
  std::vector<EntryBlockCase> cases;
  std::istringstream in(golden("entry_blocks.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    if (line.rfind("== ", 0) == 0) {
      EntryBlockCase c;
      c.header = line;
      std::istringstream h(line.substr(3));
      h >> c.index >> c.block;
      std::string rest;
      // The params are read with getline because >> would cut the JSON at its first space.
      std::getline(h, rest);
      c.params = json::parse(rest);
      cases.push_back(std::move(c));
    } else if (line.rfind("long ", 0) == 0) {
      // Condition and declaration lines go to the latest case, so a header line has to come before
      // them in the golden.
      cases.back().long_condition = line.substr(5);
    } else if (line.rfind("short ", 0) == 0) {
      cases.back().short_condition = line.substr(6);
    } else {
      // Whatever has no known prefix is a declaration, kept in file order because the comparison
      // is by position.
      cases.back().decl.push_back(line);
    }
  }
  return cases;
}

}  // namespace torvik::testing::pine
