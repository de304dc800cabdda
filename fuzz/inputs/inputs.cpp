#include "fuzz/inputs/inputs.hpp"

#include "engine/errors/errors.hpp"
#include "engine/json/json.hpp"
#include "engine/market/bar_loader.hpp"
#include "engine/market/resample.hpp"
#include "engine/market/tick_loader.hpp"

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace torvik::fuzz {
namespace {

// The loaders read files: each input goes to one file per process, rewritten for every input.
std::filesystem::path input_file(std::string_view bytes, const char* name) {
  const auto path = std::filesystem::temp_directory_path() /
                    ("torvik-fuzz-" + std::to_string(::getpid()) + "-" + name + ".csv");
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  return path;
}

template <class Read>
void refusals_allowed(Read&& read) {
  try {
    read();
  } catch (const EngineError&) {
  } catch (const std::filesystem::filesystem_error&) {
  }
}

}  // namespace

void bar_file(std::string_view bytes) {
  const auto path = input_file(bytes, "bars");
  refusals_allowed([&] {
    const BarTable bars = market::load_csv(path).first;
    for (const char* timeframe : {"M5", "H1", "H4"}) {
      refusals_allowed([&] { market::resample_ohlc(bars, timeframe); });
    }
  });
  std::filesystem::remove(path);
}

void tick_file(std::string_view bytes) {
  const auto path = input_file(bytes, "ticks");
  refusals_allowed([&] { market::load_tick_csv(path); });
  std::filesystem::remove(path);
}

void json_text(std::string_view text) {
  refusals_allowed([&] {
    const json::Json value = json::parse(text);
    // Whatever reads, writes and reads back as the same value.
    const json::Json again = json::parse(json::dumps(value));
    if (!json::strictly_equal(value, again)) throw std::logic_error("text form does not read back: " + json::dumps(value));
    json::canonical_text(value);
  });
}

}  // namespace torvik::fuzz
