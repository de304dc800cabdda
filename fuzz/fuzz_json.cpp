// libFuzzer entry: mutated inputs through fuzz::json_text.
#include "fuzz/inputs/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::json_text(torvik::fuzz::as_text(data, size));
  return 0;
}
