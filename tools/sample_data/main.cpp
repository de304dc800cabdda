// torvik-sample-data: writes the project's deterministic sample data set, two years of gold-like
// one-minute bars in the trading terminal's export layout, for a first research run.
//
//   torvik-sample-data data/XAUUSD_M1.csv [--rows N]
//
// The file is written under a temporary name and renamed when complete, so an interrupted run
// never leaves a partial file behind that a later run would take for the data set.
#include "tests/support/price_generator.hpp"

#include <charconv>
#include <cstdio>
#include <exception>
#include <filesystem>
#include <string>
#include <string_view>
#include <unistd.h>

namespace {

// 104 weeks of five trading days, each 23 hours of minutes (the generator closes the market for
// an hour after midnight and at weekends).
constexpr std::size_t kTwoYearsOfMinutes = 104 * 5 * 23 * 60;

int usage() {
  std::fprintf(stderr, "usage: torvik-sample-data OUTPUT.csv [--rows N]\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 && argc != 4) return usage();
  std::size_t rows = kTwoYearsOfMinutes;
  if (argc == 4) {
    const std::string_view flag = argv[2], value = argv[3];
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), rows);
    if (flag != "--rows" || ec != std::errc() || end != value.data() + value.size() || rows < 300) return usage();
  }
  // An option where the output belongs (--help, a misplaced --rows) is a usage error, not a file name.
  if (std::string_view(argv[1]).starts_with("-")) return usage();
  const std::filesystem::path target = argv[1];
  try {
    if (target.has_parent_path()) std::filesystem::create_directories(target.parent_path());
    std::filesystem::path temporary = target;
    temporary += ".part-" + std::to_string(::getpid());
    torvik::testing::PriceGeneratorOptions options;
    options.rows = rows;
    torvik::testing::write_price_file(temporary, options, torvik::testing::PriceFileLayout::Mt5Export);
    std::filesystem::rename(temporary, target);
  } catch (const std::exception& e) {
    std::fprintf(stderr, "torvik-sample-data: %s\n", e.what());
    return 1;
  }
  std::printf("wrote %zu one-minute bars to %s\n", rows, target.c_str());
  return 0;
}
