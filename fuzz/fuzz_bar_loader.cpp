// libFuzzer entry: mutated inputs through fuzz::bar_file.
#include "fuzz/inputs/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::bar_file(torvik::fuzz::as_text(data, size));
  return 0;
}
