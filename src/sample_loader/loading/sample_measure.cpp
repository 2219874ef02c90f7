#include "sample_loader/loading/sample_measure.hpp"

#include <algorithm>

#include "core/text.hpp"
#include "platform/decode.hpp"
#include "sample_loader/loading/ncw.hpp"
#include "sample_names/sample_names.hpp"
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

namespace {
// The length of the opened file (or pack member) serves as its size, which saves resolving and
// stating the path a second time; a path that cannot be opened is measured by the file system.
std::uint64_t size_of(const std::filesystem::path& path, const core::Result<std::unique_ptr<core::ByteStream>>& stream) {
  if (stream && *stream) return (*stream)->length();
  const auto len = vfs::vfs_file_len(path);
  return len ? *len : 0;
}
}  // namespace

SampleFileInfo sample_file_kind(const std::filesystem::path& path) {
  auto stream = vfs::open_vfs_reader(path);
  const std::uint64_t size = size_of(path, stream);
  if (sample_names::is_ncw_file(std::string_view(path.native()))) {
    // The header only; a packed NCW file is read from its pack member like any other file. A
    // damaged header goes to the estimate: the audio library knows nothing of NCW files.
    if (stream) {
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
    return estimate_from_length(size);
  }
  // Other containers: the headers through the decoder wrapper's probe.
  if (!stream) return estimate_from_length(size);
  const auto ext = sample_names::file_extension(std::string_view(path.native()));
  const std::string hint = ext && core::is_valid_utf8(*ext) ? std::string(*ext) : std::string();
  auto probe = platform::decode::probe_stream(**stream, hint);
  if (!probe || probe->sample_rate == 0) return estimate_from_length(size);
  std::uint64_t frames = 0;
  if (probe->frames) {
    frames = *probe->frames;
  } else if (probe->first_packet_frames != 0 && probe->first_packet_bytes != 0) {
    // The length from the first packet: the file holds about as many frames per byte as it does.
    const unsigned __int128 product = static_cast<unsigned __int128>(size) * probe->first_packet_frames;
    const unsigned __int128 q = product / probe->first_packet_bytes;
    frames = q > UINT64_MAX ? UINT64_MAX : static_cast<std::uint64_t>(q);
  } else {
    return estimate_from_length(size);
  }
  SampleFileInfo i;
  i.frames = std::min<std::uint64_t>(frames, std::uint64_t{probe->sample_rate} * 60);
  i.stored_channels = probe->channels == 1 ? 1 : 2;
  i.float_bytes = i.frames * i.stored_channels * 4;
  i.sample_rate = probe->sample_rate;
  i.measured = true;
  return i;
}

}  // namespace velmora::sample_loader::loading
