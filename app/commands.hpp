// The commands of the torvik-quarn executable. Each command is one function in a file of its
// own (app/<name>_command.cpp) taking the arguments after its name; main() finds it by name in
// the table of main.cpp.
#pragma once

#include <span>
#include <string_view>

namespace torvik::app {

using CommandArgs = std::span<char* const>;

struct Command {
  std::string_view name;
  std::string_view summary;
  int (*run)(CommandArgs args);
};

int version_command(CommandArgs args);
int serve_command(CommandArgs args);
int run_command(CommandArgs args);
int desktop_command(CommandArgs args);

}  // namespace torvik::app
