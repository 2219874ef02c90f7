#pragma once
// A stand-in amp model for the tests: output = gain x input (+ offset), with call counts.
#include <span>

#include "nam_inference/nam_model.hpp"

namespace velmora::fx::testing {

class FakeNam : public nam_inference::NamModel {
 public:
  explicit FakeNam(float gain = 1.0f, float offset = 0.0f, int* resets = nullptr)
      : gain_(gain), offset_(offset), resets_(resets) {}
  void process(std::span<const float> in, std::span<float> out) override {
    std::size_t n = std::min(in.size(), out.size());
    for (std::size_t i = 0; i < n; ++i) out[i] = in[i] * gain_ + offset_;
  }
  void prewarm(std::size_t) override {}
  void reset() override {
    if (resets_) ++*resets_;
  }

 private:
  float gain_, offset_;
  int* resets_;
};

}  // namespace velmora::fx::testing
