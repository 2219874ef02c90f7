#pragma once
// Impulse responses designed here: speaker cabinets (a filter chain of the cone's low resonance,
// its presence peak and its high roll-off, with a few milliseconds of box ring) and reverbs
// (early reflections, then exponentially decaying noise whose highs die faster than its lows).
// Deterministic for the same parameters.
#include <string>
#include <vector>

#include "factory/audio_io.hpp"

namespace factory {

struct CabinetDesign {
  std::string file;           ///< file name in audio/IR/cab
  double low_cut_hz;          ///< the cabinet's low roll-off (2nd order)
  double resonance_hz;        ///< the cone's resonance peak
  double resonance_db;
  double presence_hz;         ///< presence peak
  double presence_db;
  double high_cut_hz;         ///< roll-off of the cone's top end (two 2nd-order sections)
  int seed;
};

struct ReverbDesign {
  std::string file;      ///< file name in audio/IR/rev
  double seconds;        ///< length of the response
  double rt60_low;       ///< decay time of the lows (60 dB), seconds
  double rt60_high;      ///< decay time of the highs
  double predelay;       ///< seconds before the first reflection
  double early_spread;   ///< seconds over which the early reflections fall
  int seed;
};

const std::vector<CabinetDesign>& cabinet_designs();
const std::vector<ReverbDesign>& reverb_designs();

/// Mono, 2048 frames; its gain at 1 kHz is 0 dB.
AudioBuffer design_cabinet(const CabinetDesign& d, int rate);
/// Stereo with decorrelated channels; peak -3 dBFS.
AudioBuffer design_reverb(const ReverbDesign& d, int rate);

/// Magnitude of a mono impulse at one frequency (a single DFT bin).
double response_at(const AudioBuffer& impulse, double hz);

}  // namespace factory
