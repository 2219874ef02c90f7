// libFuzzer entry: the NCW decoder must never read outside the bytes it is given.
#include <cstddef>
#include <cstdint>

#include "sample_loader/loading/ncw.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  (void)velmora::sample_loader::loading::decode_ncw({data, size});
  return 0;
}
