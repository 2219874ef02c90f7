#pragma once
// Reading the synthesiser's renders and writing the factory's audio files (libsndfile).
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace factory {

struct AudioBuffer {
  int channels = 0;
  int rate = 0;
  std::vector<float> samples;  ///< interleaved
  std::size_t frames() const { return channels > 0 ? samples.size() / static_cast<std::size_t>(channels) : 0; }
};

/// Reads a whole audio file as floats; none when it cannot be read.
std::optional<AudioBuffer> read_audio(const std::filesystem::path& path);

enum class FileKind { Flac16, Flac24, Wav16, Wav24 };

/// Writes the buffer through a temporary name in the same folder and renames it into place;
/// false on failure. Samples are clipped to [-1, 1].
bool write_audio(const std::filesystem::path& path, const AudioBuffer& buffer, FileKind kind);

}  // namespace factory
