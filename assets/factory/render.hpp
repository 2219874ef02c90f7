#pragma once
// Rendering the factory instruments: each instrument and velocity layer becomes one batch, a MIDI
// file that plays every note of the layer one after another with silence between them; the
// synthesiser renders each batch in its own process, and the render is cut into one mono file per
// note. Piano release samples come from a batch of short notes cut from their note-off on.
#include <filesystem>
#include <string>
#include <vector>

#include "factory/audio_io.hpp"
#include "factory/instruments.hpp"

namespace factory {

inline constexpr int kSampleRate = 48000;
/// Lead-in before each note and the silence after it, so the synthesiser's release dies away
/// before the next note of the batch starts.
inline constexpr double kLeadSeconds = 0.05;
inline constexpr double kGapSeconds = 2.0;
/// Release samples: the key is held this long, the render is taken from the note-off on.
inline constexpr double kReleaseHoldSeconds = 0.35;
inline constexpr double kReleaseSeconds = 0.9;
/// Every instrument's loudest note peaks here.
inline constexpr float kPeakTarget = 0.89f;  // -1 dBFS

/// One note of a batch: where it starts in the render and which file it becomes.
struct Slice {
  std::filesystem::path file;  ///< library-relative, with extension
  double start = 0.0;          ///< seconds into the render where the cut starts
  double length = 0.0;         ///< seconds
  bool release = false;        ///< a release cut (fades in, decays out)
  int note = 0;
};

struct Batch {
  std::size_t instrument = 0;  ///< index into factory_instruments()
  std::string name;            ///< file-name base of the MIDI and render files
  std::string midi;            ///< the MIDI file's bytes
  std::vector<Slice> slices;
};

/// Every batch of the factory set: per instrument one batch per velocity layer, plus one release
/// batch for instruments with release samples.
std::vector<Batch> plan_batches(const std::vector<InstrumentSpec>& instruments);

/// Cuts one slice out of a render (any channel count; the cut is the mono average), with a short
/// fade at the end (and at the start of a release cut). Frames past the render's end are silence.
AudioBuffer cut_slice(const AudioBuffer& render, const Slice& slice);

/// Scales every buffer by one factor so the loudest sample of all of them peaks at `target`.
/// Returns the factor (1 when all are silent).
float normalise_together(std::vector<AudioBuffer*> buffers, float target);

}  // namespace factory
