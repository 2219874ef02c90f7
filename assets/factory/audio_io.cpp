/*
 * Moves whole audio files between disk and interleaved float buffers through libsndfile. The
 * reader sizes its buffer from the file header, then trims it to what was decoded. The writer
 * encodes a clamped copy beside the target and renames it only after every frame was accepted, so
 * a failed encode leaves an existing target untouched. Neither direction converts rate or channel
 * count.
 */
#include "factory/audio_io.hpp"

#include <sndfile.h>

#include <algorithm>

namespace factory {

std::optional<AudioBuffer> read_audio(const std::filesystem::path& path) {
  SF_INFO info{};
  SNDFILE* f = sf_open(path.c_str(), SFM_READ, &info);
  if (f == nullptr) return std::nullopt;
  AudioBuffer b;
  b.channels = info.channels;
  b.rate = info.samplerate;
  b.samples.resize(static_cast<std::size_t>(info.frames) * static_cast<std::size_t>(info.channels));
  const sf_count_t got = sf_readf_float(f, b.samples.data(), info.frames);
  sf_close(f);
  if (got < 0) return std::nullopt;
  // The header's frame count may exceed what decodes; this drops the zero tail left when fewer
  // frames arrive.
  b.samples.resize(static_cast<std::size_t>(got) * static_cast<std::size_t>(info.channels));
  return b;
}

bool write_audio(const std::filesystem::path& path, const AudioBuffer& buffer, FileKind kind) {
  SF_INFO info{};
  info.channels = buffer.channels;
  info.samplerate = buffer.rate;
  switch (kind) {
    case FileKind::Flac16: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_16; break;
    case FileKind::Flac24: info.format = SF_FORMAT_FLAC | SF_FORMAT_PCM_24; break;
    case FileKind::Wav16: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_16; break;
    case FileKind::Wav24: info.format = SF_FORMAT_WAV | SF_FORMAT_PCM_24; break;
  }
  std::error_code ec;
  // A failure here is not checked on its own: without the folder, opening the temporary file fails
  // and returns false.
  std::filesystem::create_directories(path.parent_path(), ec);
  const std::filesystem::path tmp = path.string() + ".tmp";
  SNDFILE* f = sf_open(tmp.c_str(), SFM_WRITE, &info);
  if (f == nullptr) return false;
  std::vector<float> clipped(buffer.samples.size());
  std::transform(buffer.samples.begin(), buffer.samples.end(), clipped.begin(),
                 [](float v) { return std::clamp(v, -1.0f, 1.0f); });
  const sf_count_t frames = static_cast<sf_count_t>(buffer.frames());
  const bool ok = sf_writef_float(f, clipped.data(), frames) == frames;
  sf_close(f);
  if (!ok) {
    std::filesystem::remove(tmp, ec);
    return false;
  }
  std::filesystem::rename(tmp, path, ec);
  return !ec;
}

}  // namespace factory
