// libFuzzer entry: mutated inputs through fuzz::set_cookie_headers.
#include "fuzz/inputs/inputs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  torvik::fuzz::set_cookie_headers(torvik::fuzz::as_text(data, size));
  return 0;
}
