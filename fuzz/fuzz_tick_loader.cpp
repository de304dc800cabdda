// libFuzzer entry: mutated inputs through fuzz::tick_file.
#include "fuzz/inputs/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::tick_file(torvik::fuzz::as_text(data, size));
  return 0;
}
