/*
 * Checks the FFT wrappers through their public calls: where a known cosine lands in the spectrum,
 * whether forward then inverse restores the input after division by n, concurrent planning, and
 * refusal of size zero.
 */
#include "platform/fft.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <thread>
#include <vector>

namespace velmora::platform::fft {
namespace {

TEST(Fft, RealForwardFindsTheSineBinAndInverseRoundTrips) {
  // Covers powers of two, other composite sizes and the smallest legal size.
  for (std::size_t n : {8u, 12u, 1000u, 1024u, 1u}) {
    auto plan = RealFft::create(n);
    ASSERT_TRUE(plan) << n;
    std::vector<float> x(n);
    const std::size_t k = n / 4;
    for (std::size_t i = 0; i < n; ++i) x[i] = std::cos(2.0 * M_PI * double(k * i) / double(n));
    std::vector<std::complex<float>> X(plan->bins());
    plan->forward(x.data(), X.data());
    // For n = 1 there is a single bin, so reading X[k + 1] would run past the end.
    if (n >= 8) {
      // A unit cosine splits its n between bin k and its mirror, leaving n/2 here: 4 for n = 8.
      EXPECT_NEAR(std::abs(X[k]), n / 2.0, 1e-3 * n) << n;
      EXPECT_NEAR(std::abs(X[k + 1]), 0.0, 1e-3 * n) << n;
    }
    std::vector<float> y(n);
    plan->inverse(X.data(), y.data());
    for (std::size_t i = 0; i < n; ++i) EXPECT_NEAR(y[i] / float(n), x[i], 1e-4) << n << " " << i;
  }
}

TEST(Fft, ComplexRoundTripAndPlanningFromManyThreads) {
  std::vector<std::thread> threads;
  // Each thread writes its own int; vector<bool> would pack flags together and make those writes
  // race.
  std::vector<int> ok(8, 0);
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      std::size_t n = 64 + t * 3;
      auto plan = ComplexFft::create(n);
      if (!plan) return;
      std::vector<std::complex<float>> x(n), y(n);
      for (std::size_t i = 0; i < n; ++i) x[i] = {float(i % 5), float(t)};
      plan->forward(x.data(), y.data());
      plan->inverse(y.data(), y.data());
      bool same = true;
      for (std::size_t i = 0; i < n; ++i) same = same && std::abs(y[i] / float(n) - x[i]) < 1e-3f;
      ok[t] = same ? 1 : 0;
    });
  }
  for (auto& th : threads) th.join();
  for (int t = 0; t < 8; ++t) EXPECT_EQ(ok[t], 1) << t;
}

TEST(Fft, ZeroSizeIsRefused) {
  EXPECT_FALSE(RealFft::create(0));
  EXPECT_FALSE(ComplexFft::create(0));
}

}  // namespace
}  // namespace velmora::platform::fft
