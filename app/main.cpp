// torvik-quarn: the one executable of the workbench. A pool's worker is a fresh process of this
// same program, so worker mode is decided first, before any thread, file or window exists;
// everything else is a command looked up by name.
#include "app/commands.hpp"
#include "engine/workers/worker_process.hpp"

#include <iostream>
#include <string_view>

namespace {

using torvik::app::Command;

// Add a command here with its file app/<name>_command.cpp.
constexpr Command kCommands[] = {
    {"version", "print the program's version", &torvik::app::version_command},
    {"run", "run a research run on a one-minute price file and write its result", &torvik::app::run_command},
    {"serve", "serve the HTTP/JSON service on a loopback port", &torvik::app::serve_command},
    {"desktop", "open the workbench in its desktop window", &torvik::app::desktop_command},
};

int usage(std::ostream& out, int status) {
  out << "usage: torvik-quarn <command> [arguments]\n       torvik-quarn --version\n\ncommands:\n";
  for (const auto& c : kCommands) out << "  " << c.name << "  " << c.summary << "\n";
  out << "\n`torvik-quarn <command> --help` describes a command's arguments.\n";
  return status;
}

}  // namespace

int main(int argc, char** argv) {
  if (torvik::workers::is_worker_mode(argc, argv)) return torvik::workers::run_worker(argc, argv);
  if (argc < 2) return usage(std::cerr, 2);
  const std::string_view name = argv[1];
  if (name == "help" || name == "--help" || name == "-h") return usage(std::cout, 0);
  if (name == "--version" || name == "-V") return torvik::app::version_command({});
  for (const auto& c : kCommands) {
    if (c.name == name) return c.run(torvik::app::CommandArgs(argv + 2, static_cast<std::size_t>(argc - 2)));
  }
  if (name.starts_with("-")) {
    std::cerr << "torvik-quarn: unknown option " << name << "\n";
  } else {
    std::cerr << "torvik-quarn: unknown command \"" << name << "\"\n";
  }
  return usage(std::cerr, 2);
}
