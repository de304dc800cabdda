#include "app/commands.hpp"

#include <iostream>

namespace torvik::app {

int version_command(CommandArgs) {
  std::cout << "torvik-quarn 0.2.0\n";
  return 0;
}

}  // namespace torvik::app
