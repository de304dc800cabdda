// libFuzzer entry: mutated inputs through fuzz::http_request.
#include "fuzz/inputs/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::http_request(torvik::fuzz::as_text(data, size));
  return 0;
}
