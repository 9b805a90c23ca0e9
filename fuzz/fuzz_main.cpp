// One libFuzzer program; ULMAR_FUZZ_TARGET names its entry point.

#include <cstddef>
#include <cstdint>

#include "targets.hpp"

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ulmar_fuzz::quiet_logging();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  return ulmar_fuzz::ULMAR_FUZZ_TARGET(ulmar_fuzz::Input(data, size));
}
