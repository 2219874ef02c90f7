#include "tools/cyclescout/tail_fit.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "tools/common/test_support.hpp"

namespace velmora::tools::cyclescout {
namespace {

using testing::tone;
constexpr int kRate = 22050;

// A note whose partials all lose `db_per_s` decibels per second.
std::vector<float> decaying_note(double seconds, double db_per_s, double hz = 440.0) {
  return tone(kRate, seconds, hz, 0.5, [db_per_s](double t) { return std::pow(10.0, -db_per_s * t / 20.0); },
              {1.0, 0.5, 0.3, 0.2});
}

TEST(CyclescoutTailFit, TooShortAndHardCut) {
  const auto short_note = decaying_note(0.59, 6.0);
  auto fit = fit_extend_tail(short_note, kRate, 69, std::nullopt, std::nullopt);
  ASSERT_FALSE(fit);
  EXPECT_EQ(fit.error(), TailFitFailure::TailTooShort);

  // A tone that stops dead at 1.6 s of 2 s: the usable end is the start of the first silent block.
  auto cut = tone(kRate, 2.0, 440.0, 0.5);
  const std::size_t stop = static_cast<std::size_t>(1.6 * kRate);
  std::fill(cut.begin() + static_cast<std::ptrdiff_t>(stop), cut.end(), 0.0f);
  EXPECT_GT(find_hard_cut(cut, kRate), stop);
  EXPECT_LE(find_hard_cut(cut, kRate), stop + 331);
  // A drop inside the first 60 % is not a cut.
  auto early = tone(kRate, 2.0, 440.0, 0.5);
  std::fill(early.begin() + kRate, early.end(), 0.0f);
  EXPECT_EQ(find_hard_cut(early, kRate), early.size());

  // An end trim earlier than the cut wins; one beyond the signal is ignored.
  auto trimmed = fit_extend_tail(cut, kRate, 69, std::uint64_t{30000}, std::nullopt);
  ASSERT_TRUE(trimmed);
  EXPECT_EQ(trimmed->usable_end, 30000u);
  auto beyond = fit_extend_tail(cut, kRate, 69, std::uint64_t{1u << 30}, std::nullopt);
  ASSERT_TRUE(beyond);
  EXPECT_EQ(beyond->usable_end, find_hard_cut(cut, kRate));
}

TEST(CyclescoutTailFit, SpansPartialsAndChannels) {
  const auto x = decaying_note(2.0, 6.0);
  auto fit = fit_extend_tail(x, kRate, 69, std::nullopt, std::make_pair(std::span<const float>(x), std::span<const float>(x)));
  ASSERT_TRUE(fit);
  EXPECT_EQ(fit->channels.size(), 1u);  // identical channels are analysed once
  EXPECT_EQ(fit->span_100ms, 2205u);
  EXPECT_EQ(fit->span_50ms, 1103u);
  EXPECT_EQ(fit->fit_window, static_cast<std::uint64_t>(x.size() / 3));
  EXPECT_EQ(fit->analysis_end, std::min<std::uint64_t>(x.size() - 2205 - 4, x.size() * 95 / 100));
  EXPECT_EQ(fit->pitch_hint, std::optional<std::uint64_t>(50));
  ASSERT_GE(fit->tracks.front().partials(), 4u);
  EXPECT_NEAR(fit->tracks.front().partial_hz[fit->ref_partial], 440.0, 22050.0 / 4096);
  EXPECT_TRUE(fit->lpf_fit_hz.has_value());
  EXPECT_EQ(fit->fundamental_band.size(), x.size());

  std::vector<float> other(x);
  for (auto& v : other) v *= 0.5f;
  auto stereo = fit_extend_tail(x, kRate, 69, std::nullopt, std::make_pair(std::span<const float>(x), std::span<const float>(other)));
  ASSERT_TRUE(stereo);
  EXPECT_EQ(stereo->channels.size(), 2u);
  EXPECT_EQ(stereo->tracks.size(), 2u);
}

}  // namespace
}  // namespace velmora::tools::cyclescout
