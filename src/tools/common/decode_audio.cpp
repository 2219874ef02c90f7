#include "tools/common/decode_audio.hpp"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

#include "platform/decode.hpp"

namespace velmora::tools {

core::Result<DecodedAudio> didod_decode_audio(const std::filesystem::path& path) {
  auto pcm = platform::decode::decode_file(path, {.max_channels = 2});
  if (!pcm) return core::err(pcm.error());
  // A NaN or infinite sample (float files can hold them) would poison every level measured over the
  // file, so such a file fails to decode rather than giving results.
  for (const auto& plane : pcm->planes)
    for (std::size_t i = 0; i < plane.size(); ++i)
      if (!std::isfinite(plane[i]))
        return core::err(fmt::format("non-finite sample value (NaN or infinity) at frame {}", i));
  DecodedAudio out;
  out.sample_rate = pcm->sample_rate;
  out.left = std::move(pcm->planes[0]);
  if (pcm->planes.size() >= 2)
    out.right = std::move(pcm->planes[1]);
  else
    out.right = out.left;
  return out;
}

core::Result<DecodedMono> releases_decode_audio(const std::filesystem::path& path) {
  auto audio = didod_decode_audio(path);
  if (!audio) return core::err(audio.error());
  DecodedMono out;
  out.sample_rate = audio->sample_rate;
  const std::size_t n = std::min(audio->left.size(), audio->right.size());
  out.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.samples[i] = (audio->left[i] + audio->right[i]) * 0.5f;
  return out;
}

}  // namespace velmora::tools
