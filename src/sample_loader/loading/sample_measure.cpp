#include "sample_loader/loading/sample_measure.hpp"

#include <algorithm>

#include "sample_loader/loading/ncw.hpp"
#include "sample_loader/sample_names/sample_names.hpp"
#include "vfs/access.hpp"
#include "vfs/stream.hpp"

namespace velmora::sample_loader::loading {

SampleFileInfo estimate_from_length(std::uint64_t size) {
  SampleFileInfo i;
  i.frames = size < 10584000 ? size / 4 : 2646000;
  i.stored_channels = 2;
  i.float_bytes = i.frames * 8;
  i.sample_rate = 44100;
  i.measured = false;
  return i;
}

SampleFileInfo sample_file_kind(const std::filesystem::path& path) {
  const auto len = vfs::vfs_file_len(path);
  const std::uint64_t size = len ? *len : 0;
  if (sample_names::is_ncw_file(std::string_view(path.native()))) {
    // The header only; a packed NCW file is read from its pack member like any other file.
    if (auto stream = vfs::open_vfs_reader(path)) {
      std::uint8_t header[kNcwHeaderBytes];
      if (vfs::read_exact(**stream, header, sizeof header)) {
        const auto h = read_ncw_header({header, sizeof header});
        if (h && is_ncw_magic(h->magic) && h->channels != 0 && h->sample_rate != 0) {
          SampleFileInfo i;
          i.frames = std::min<std::uint64_t>(h->frames, kNcwMaxFrames);
          i.frames = std::min<std::uint64_t>(i.frames, std::uint64_t{h->sample_rate} * 60);
          i.stored_channels = h->channels == 1 ? 1 : 2;
          i.float_bytes = i.frames * i.stored_channels * 4;
          i.sample_rate = h->sample_rate;
          i.measured = true;
          return i;
        }
      }
    }
  }
  // Other containers: the decoder wrapper offers no header probe yet, so they are estimated from
  // their length.
  return estimate_from_length(size);
}

}  // namespace velmora::sample_loader::loading
