#pragma once
// Brings a synth preset record into the ranges the voice and the effect chain are built for.
#include "synth_params/synth_params.hpp"

namespace velmora::synth {

// The preset record and its enumerations are the synthesiser's vocabulary.
using namespace velmora::synth_params;

/// Rewrites `params` in place: non-finite floats become 0, every numeric field is clamped to its
/// range, `analog_enabled` becomes true, unknown tempo-division and delay-note words become empty,
/// at most 14 equaliser bands are kept and their words normalised. Idempotent; never fails.
/// Any thread, on a record the caller owns.
void sanitize_synth_params(SynthParams& params);

/// The tempo-division words kept in `lfo1_sync_div` / `lfo2_sync_div`.
bool is_lfo_sync_division(std::string_view text);
/// The note-length words kept in `delay_note`.
bool is_delay_note(std::string_view text);

}  // namespace velmora::synth
