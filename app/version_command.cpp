/*
 * Prints the program's name and product version to standard output, ignoring any arguments.
 */
#include "app/commands.hpp"
#include "service/core/version.hpp"

#include <iostream>

namespace torvik::app {

int version_command(CommandArgs) {
  std::cout << "torvik-quarn " << service::PRODUCT_VERSION << "\n";
  return 0;
}

}  // namespace torvik::app
