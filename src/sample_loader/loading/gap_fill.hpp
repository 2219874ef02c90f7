#pragma once
// The "gap-fill" thread: renders planned gap notes on first use by pitch-shifting the source
// sample, stores them as 16-bit samples and inserts them into the tone's note table. No lock is
// held while a note renders; a render whose tone was unloaded or reloaded meanwhile is dropped.
#include <cstdint>
#include <memory>
#include <vector>

#include "core/channel.hpp"
#include "core/thread.hpp"
#include "platform/pitch_shift.hpp"
#include "sample_loader/loading/sample_store.hpp"

namespace velmora::sample_loader::loading {

/// Name of the fallback used when the pitch shifter fails.
inline constexpr std::string_view kLinearBackend = "linear";

/// Time ratio of a render: 1 for a sustained sound (at least half its 50 ms blocks within 10 dB
/// of the loudest, with at least 4 blocks), else 2^(-shift/48) held within 0.5..2.
double gap_time_ratio(const std::vector<float>& rms_blocks, int shift);

/// Linear-interpolation resampling by 2^(shift/12); output length round(N / f), at least 1.
std::vector<float> linear_pitch_shift(const std::vector<float>& x, int shift);

/// Serves one request on the calling thread (the thread body calls this per request).
void handle_gap_request(SampleLibrary& library, const GapFillRequest& request, platform::pitch_shift::PitchShifter& shifter);

/// Starts the "gap-fill" thread over a new request channel; the sender goes into the sample-source
/// handle (the sample lookup is its only sender).
struct GapFillSystem {
  core::Sender<GapFillRequest> requests;
  core::Thread thread;
};
core::Result<GapFillSystem> start_gap_fill(std::shared_ptr<SampleLibrary> library,
                                           std::unique_ptr<platform::pitch_shift::PitchShifter> shifter =
                                               platform::pitch_shift::make_offline_shifter());

/// The thread body: serves requests until every sender is gone.
void gap_fill_thread(core::Receiver<GapFillRequest> requests, std::shared_ptr<SampleLibrary> library,
                     std::unique_ptr<platform::pitch_shift::PitchShifter> shifter);

}  // namespace velmora::sample_loader::loading
