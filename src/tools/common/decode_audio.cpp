#include "tools/common/decode_audio.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <fstream>

#include <fmt/format.h>

#include "platform/decode.hpp"

namespace velmora::tools {

std::optional<std::string> wav_truncation(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::array<unsigned char, 12> head{};
  if (!in.read(reinterpret_cast<char*>(head.data()), head.size())) return std::nullopt;
  const bool little = std::memcmp(head.data(), "RIFF", 4) == 0;
  if ((!little && std::memcmp(head.data(), "RIFX", 4) != 0) || std::memcmp(head.data() + 8, "WAVE", 4) != 0)
    return std::nullopt;
  std::error_code ec;
  const std::uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return std::nullopt;
  std::uint64_t at = 12;
  // Walks the chunks up to the data chunk (sizes padded to even, as RIFF lays them out).
  while (at + 8 <= file_size) {
    std::array<unsigned char, 8> chunk{};
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(reinterpret_cast<char*>(chunk.data()), chunk.size())) return std::nullopt;
    const std::uint32_t size = little ? (std::uint32_t{chunk[4]} | std::uint32_t{chunk[5]} << 8 |
                                         std::uint32_t{chunk[6]} << 16 | std::uint32_t{chunk[7]} << 24)
                                      : (std::uint32_t{chunk[7]} | std::uint32_t{chunk[6]} << 8 |
                                         std::uint32_t{chunk[5]} << 16 | std::uint32_t{chunk[4]} << 24);
    if (std::memcmp(chunk.data(), "data", 4) == 0) {
      const std::uint64_t held = file_size - (at + 8);
      // 0xFFFFFFFF stands for "up to the end of the file" in files written as a stream.
      if (size == 0xFFFFFFFFu || size <= held) return std::nullopt;
      return fmt::format("the file ends inside its audio data ({} of {} bytes)", held, size);
    }
    at += 8 + std::uint64_t{size} + (size & 1u);
  }
  return std::nullopt;
}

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
  out.damage = wav_truncation(path);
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
  out.damage = std::move(audio->damage);
  const std::size_t n = std::min(audio->left.size(), audio->right.size());
  out.samples.resize(n);
  for (std::size_t i = 0; i < n; ++i) out.samples[i] = (audio->left[i] + audio->right[i]) * 0.5f;
  return out;
}

}  // namespace velmora::tools
