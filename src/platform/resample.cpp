/*
 * Converts whole channels from one sample rate to another with soxr and gives the result an exact,
 * computed length. Each channel gets any leading zeros the rates call for and goes to the
 * converter in fixed chunks and a shorter tail, after which the converter is flushed. One helper
 * makes each converter call and appends its output, through reused scratch buffers, to the growing
 * result. Inputs that need no conversion skip the converter and come back as copies.
 */
#include "platform/resample.hpp"

#include <algorithm>
#include <cmath>
#include <memory>

#include <fmt/format.h>
#include <soxr.h>

namespace velmora::platform::resample {
namespace {

struct SoxrDeleter {
  void operator()(soxr* s) const { soxr_delete(s); }
};
using SoxrPtr = std::unique_ptr<soxr, SoxrDeleter>;

// soxr errors are C strings, with null for success. The fallback text serves the caller that got
// no converter handle and no error either.
tl::unexpected<std::string> step_error(const char* what, soxr_error_t error) {
  return core::err(fmt::format("{}: {}", what, error ? error : "unknown converter error"));
}

/// Runs one converter call on planar input and appends what it produced.
soxr_error_t run(soxr_t s, const std::vector<const float*>& in, std::size_t in_frames,
                 std::vector<std::vector<float>>& out, std::vector<std::vector<float>>& scratch,
                 std::size_t* produced) {
  const std::size_t ch = out.size();
  std::vector<float*> outs(ch);
  for (std::size_t c = 0; c < ch; ++c) outs[c] = scratch[c].data();
  std::size_t used = 0, done = 0;
  // A null input tells soxr that the input has ended, so an empty `in` turns the call into a
  // flush. The output limit is the first scratch buffer's size, which fits the others because they
  // are all made equally long.
  const soxr_error_t e = soxr_process(s, in.empty() ? nullptr : static_cast<soxr_in_t>(in.data()), in_frames,
                                      &used, static_cast<soxr_out_t>(outs.data()), scratch[0].size(), &done);
  if (e) return e;
  for (std::size_t c = 0; c < ch; ++c) out[c].insert(out[c].end(), scratch[c].begin(), scratch[c].begin() + done);
  *produced = done;
  return nullptr;
}

}  // namespace

std::uint64_t expected_frames(std::uint64_t frames, std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0) return frames;
  // Adding half the divisor rounds to nearest: 1000 frames from 48000 to 44100 give 44124000 /
  // 48000, cut to 919. The product is 128 bits wide because a 64-bit frame count times a rate can
  // overflow 64 bits.
  const unsigned __int128 p = static_cast<unsigned __int128>(frames) * target_rate + source_rate / 2;
  return static_cast<std::uint64_t>(p / source_rate);
}

std::size_t pad_frames(std::uint32_t source_rate, std::uint32_t target_rate) {
  if (source_rate == 0 || target_rate == 0) return 0;
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  // 96000 to 44100 gives 2.18 - 1, rounded to 1 zero frame. Raising the rate gives a value below
  // zero, which must not reach the unsigned conversion.
  const double pad = std::round(1.0 / ratio - 1.0);
  return pad > 0.0 ? static_cast<std::size_t>(pad) : 0;
}

core::Result<std::vector<std::vector<float>>> resample_channels(const std::vector<std::vector<float>>& channels,
                                                                std::uint32_t source_rate,
                                                                std::uint32_t target_rate) {
  if (channels.empty() || channels.size() > 2) return core::err("resample: one or two channels expected");
  std::size_t n = channels[0].size();
  if (channels.size() == 2) n = std::min(n, channels[1].size());
  std::vector<std::vector<float>> out(channels.size());
  // A target rate of 0 is answered with a copy as well, so the ratio below is above zero.
  if (source_rate == 0 || source_rate == target_rate || n == 0 || target_rate == 0) {
    for (std::size_t c = 0; c < channels.size(); ++c) out[c].assign(channels[c].begin(), channels[c].begin() + n);
    return out;
  }
  const std::uint64_t expected = expected_frames(n, source_rate, target_rate);
  const double ratio = static_cast<double>(target_rate) / static_cast<double>(source_rate);
  const std::size_t pad = pad_frames(source_rate, target_rate);

  // Band-limited sinc conversion at a fixed ratio; the pass band ends at 0.925 of the lower
  // Nyquist frequency (soxr scales it by the ratio when reducing the rate).
  soxr_quality_spec_t quality = soxr_quality_spec(SOXR_VHQ, 0);
  quality.passband_end = 0.925;
  const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
  const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
  soxr_error_t error = nullptr;
  SoxrPtr s(soxr_create(static_cast<double>(source_rate), static_cast<double>(target_rate),
                        static_cast<unsigned>(channels.size()), &error, &io, &quality, &runtime));
  if (error || !s) {
    return step_error("create resampler", error);
  }

  for (auto& o : out) o.reserve(expected + kChunkFrames);
  // Room for one chunk at this ratio plus 1024 spare frames: halving the rate gives 2048 + 1024 =
  // 3072.
  const std::size_t out_cap = static_cast<std::size_t>(std::ceil(kChunkFrames * ratio)) + 1024;
  std::vector<std::vector<float>> scratch(channels.size(), std::vector<float>(out_cap));

  // Padded planar input: `pad` zeros then the n frames of each channel.
  std::vector<std::vector<float>> padded(channels.size());
  for (std::size_t c = 0; c < channels.size(); ++c) {
    padded[c].assign(pad, 0.0f);
    padded[c].insert(padded[c].end(), channels[c].begin(), channels[c].begin() + n);
  }
  const std::size_t total = pad + n;
  std::size_t pos = 0;
  std::size_t produced = 0;
  std::vector<const float*> in(channels.size());
  // Only full chunks go in here: 44101 padded frames make ten of them and leave 3141 for the tail
  // call.
  while (total - pos >= kChunkFrames) {
    for (std::size_t c = 0; c < in.size(); ++c) in[c] = padded[c].data() + pos;
    if (auto e = run(s.get(), in, kChunkFrames, out, scratch, &produced)) {
      return step_error("resample", e);
    }
    pos += kChunkFrames;
  }
  if (pos < total) {
    for (std::size_t c = 0; c < in.size(); ++c) in[c] = padded[c].data() + pos;
    if (auto e = run(s.get(), in, total - pos, out, scratch, &produced)) {
      return step_error("resample tail", e);
    }
  }
  // Flush: no new input, take what the converter still holds.
  const std::vector<const float*> none;
  // Each round takes at most one scratch buffer. The loop ends once enough frames are there, when
  // a round yields nothing, or after 64 rounds, so it cannot run forever.
  for (int round = 0; round < 64 && out[0].size() < expected; ++round) {
    if (auto e = run(s.get(), none, 0, out, scratch, &produced)) {
      return step_error("resample flush", e);
    }
    if (produced == 0) break;
  }
  for (auto& o : out) o.resize(expected, 0.0f);
  return out;
}

}  // namespace velmora::platform::resample
