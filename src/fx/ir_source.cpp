/*
 * Decodes an impulse file into interleaved stereo at the file's own rate and, as a separate step,
 * turns such frames into two planar channels at a target rate. The steps share no state, so frames
 * decoded once can be prepared again for another rate. Preparation replaces bad samples before it
 * interpolates and cuts last, so the cap counts frames at the target rate.
 */
#include "fx/ir_source.hpp"

#include <algorithm>
#include <cmath>

#include "platform/decode.hpp"
#include "vfs/stream.hpp"

namespace velmora::fx {

core::Result<IrSource> load_ir_file(const std::filesystem::path& path) {
  // Through the pack-aware opener, so an impulse inside an installed pack loads like a loose file.
  auto stream = vfs::open_pack_aware(path);
  if (!stream) return core::err(stream.error());
  std::string ext = path.extension().string();
  // The decoder gets the extension without its dot, "wav" for ".wav", or empty text when the path
  // has none.
  if (!ext.empty() && ext.front() == '.') ext.erase(0, 1);
  auto pcm = platform::decode::decode_stream(**stream, ext);
  if (!pcm) return core::err(pcm.error());
  if (pcm->planes.empty()) return core::err("No audio track");
  IrSource src;
  src.sample_rate = pcm->sample_rate;
  src.name = file_name_of(path.string());
  const auto& l = pcm->planes[0];
  const auto& r = pcm->planes.size() > 1 ? pcm->planes[1] : pcm->planes[0];
  src.frames.resize(2 * l.size());
  for (std::size_t i = 0; i < l.size(); ++i) {
    src.frames[2 * i] = l[i];
    src.frames[2 * i + 1] = r[i];
  }
  return src;
}

IrChannels prepare_ir_channels(const std::vector<float>& frames, std::uint32_t source_rate, std::uint32_t target_rate,
                               std::size_t max_frames) {
  IrChannels out;
  std::size_t n = frames.size() / 2;
  out.left.resize(n);
  out.right.resize(n);
  for (std::size_t i = 0; i < n; ++i) {
    float l = frames[2 * i], r = frames[2 * i + 1];
    out.left[i] = std::isfinite(l) ? l : 0.0f;
    out.right[i] = std::isfinite(r) ? r : 0.0f;
  }
  // The n > 0 test keeps n - 1 below from wrapping round on an empty impulse.
  if (source_rate != 0 && target_rate != 0 && source_rate != target_rate && n > 0) {
    const double ratio = static_cast<double>(source_rate) / static_cast<double>(target_rate);
    // Doubling the rate doubles the number of taps a convolution sums, so each is halved to keep
    // the level.
    const float gain = static_cast<float>(ratio);
    // The last output position stays within the input: 100 frames from 48000 to 96000 give
    // floor(99 / 0.5) + 1 = 199.
    auto len = static_cast<std::size_t>(std::floor(static_cast<double>(n - 1) / ratio)) + 1;
    for (auto* ch : {&out.left, &out.right}) {
      std::vector<float> res(len);
      for (std::size_t i = 0; i < len; ++i) {
        double pos = static_cast<double>(i) * ratio;
        auto k = static_cast<std::size_t>(pos);
        double fr = pos - static_cast<double>(k);
        // An output landing on the final frame has no right neighbour, so the clamp reuses that
        // frame.
        float a = (*ch)[std::min(k, n - 1)], b = (*ch)[std::min(k + 1, n - 1)];
        res[i] = static_cast<float>(a + (b - a) * fr) * gain;
      }
      *ch = std::move(res);
    }
  }
  std::size_t keep = std::min({out.left.size(), out.right.size(), max_frames});
  out.left.resize(keep);
  out.right.resize(keep);
  return out;
}

std::string file_name_of(const std::string& path) {
  auto p = path.find_last_of("/\\");
  return p == std::string::npos ? path : path.substr(p + 1);
}

}  // namespace velmora::fx
