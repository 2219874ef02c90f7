#pragma once
// Test fixtures rendered from the Debian General MIDI SoundFont with fluidsynth: one held note per
// file (program, note, held seconds, then the silence a renderer leaves), cached in the build tree.
// Test-only, header-only.
#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

namespace velmora::tools::testing {

inline constexpr const char* kGeneralMidiFont = "/usr/share/sounds/sf2/FluidR3_GM.sf2";

inline bool fluidsynth_available() {
  return ::access("/usr/bin/fluidsynth", X_OK) == 0 && std::filesystem::exists(kGeneralMidiFont);
}

// A type-0 MIDI file at 480 ticks per quarter and 120 bpm (1 s = 960 ticks).
inline std::string held_note_midi(int program, int note, double held_s, double total_s, int velocity = 100) {
  auto vlq = [](std::uint32_t v) {
    std::string out(1, static_cast<char>(v & 0x7F));
    while (v >>= 7) out.insert(out.begin(), static_cast<char>(0x80 | (v & 0x7F)));
    return out;
  };
  const auto on = static_cast<std::uint32_t>(held_s * 960), end = static_cast<std::uint32_t>(total_s * 960);
  std::string track;
  track += vlq(0) + std::string{'\xC0', static_cast<char>(program)};
  track += vlq(0) + std::string{'\x90', static_cast<char>(note), static_cast<char>(velocity)};
  track += vlq(on) + std::string{'\x80', static_cast<char>(note), '\x40'};
  track += vlq(end - on) + std::string{'\xFF', '\x2F', '\x00'};
  auto be32 = [](std::uint32_t v) {
    return std::string{static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
  };
  return std::string("MThd") + be32(6) + std::string{0, 0, 0, 1, 0x01, static_cast<char>(0xE0)} + "MTrk" +
         be32(static_cast<std::uint32_t>(track.size())) + track;
}

/// The cached rendering of one held note (a WAV file) at `velocity` from `font`, rendering it
/// first; none when fluidsynth fails.
inline std::optional<std::filesystem::path> rendered_note(const std::filesystem::path& cache, int program, int note,
                                                          double held_s, double total_s, int rate = 44100,
                                                          int velocity = 100,
                                                          const std::filesystem::path& font = kGeneralMidiFont) {
  namespace fs = std::filesystem;
  fs::create_directories(cache);
  std::string name = fmt::format("p{}_n{}_h{:.2f}_t{:.2f}_r{}", program, note, held_s, total_s, rate);
  if (velocity != 100) name += fmt::format("_v{}", velocity);
  if (font != kGeneralMidiFont) name += "_" + font.stem().string();
  const fs::path wav = cache / (name + ".wav");
  if (fs::exists(wav)) return wav;
  const fs::path mid = cache / (wav.stem().string() + ".mid"), part = cache / (wav.stem().string() + ".part.wav");
  {
    std::ofstream f(mid, std::ios::binary);
    f << held_note_midi(program, note, held_s, total_s, velocity);
  }
  const std::string rate_text = std::to_string(rate);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execl("/usr/bin/fluidsynth", "fluidsynth", "-n", "-i", "-q", "-r", rate_text.c_str(), "-T", "wav", "-F",
            part.c_str(), font.c_str(), mid.c_str(), static_cast<char*>(nullptr));
    ::_exit(127);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !fs::exists(part)) return std::nullopt;
  fs::rename(part, wav);  // whole files only, so a cut run never leaves a partial fixture
  return wav;
}

}  // namespace velmora::tools::testing
