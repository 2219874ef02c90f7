// The amp models and impulses as the program reads them: both model forms load through the amp
// model loader and run the fitted curve; the impulses decode through the decoder wrapper.
#include <gtest/gtest.h>

#include <cmath>
#include <filesystem>

#include "audio/fx_commands.hpp"
#include "factory/amp_models.hpp"
#include "factory/impulses.hpp"
#include "nam_inference/model_files.hpp"
#include "platform/decode.hpp"

namespace fs = std::filesystem;

namespace factory {
namespace {

const fs::path kContent = FACTORY_CONTENT_DIR;

// The output is sized to the input before processing, and both model forms get the same prewarm,
// so their results can be compared index by index.
std::vector<float> run(velmora::nam_inference::NamModel& model, const std::vector<float>& in) {
  std::vector<float> out(in.size(), 0.0f);
  model.prewarm(2048);
  model.process(in, out);
  return out;
}

TEST(FactoryAmpModels, BothFormsLoadAndRunTheFittedCurve) {
  for (const AmpDesign& d : amp_designs()) {
    SCOPED_TRACE(d.name);
    auto nam = velmora::nam_inference::load_nam_model(kContent / "amps" / (d.name + ".nam"));
    auto namb = velmora::nam_inference::load_nam_model(kContent / "amps" / (d.name + ".namb"));
    ASSERT_TRUE(nam.has_value()) << nam.error();
    ASSERT_TRUE(namb.has_value()) << namb.error();
    // A slow ramp from -2 to 2 and back: the pre-filter passes it nearly unchanged.
    std::vector<float> in(8000);
    // One sine cycle spans the buffer: 0 at index 0, about 2 at index 2000 and -2 at index 6000.
    // Neighbouring samples differ by less than 0.002, which is why the three-tap filter barely
    // changes the signal.
    for (std::size_t i = 0; i < in.size(); ++i) {
      in[i] = static_cast<float>(2.0 * std::sin(2.0 * 3.14159265358979 * static_cast<double>(i) / 8000.0));
    }
    const auto a = run(**nam, in);
    const auto b = run(**namb, in);
    const UnitFit fit = fit_curve(d.curve, d.fit_range);
    // Starts at 2 because the filter reads two samples back; the step of 97 checks 83 points
    // spread over the cycle.
    for (std::size_t i = 2; i < in.size(); i += 97) {
      EXPECT_FLOAT_EQ(a[i], b[i]) << i;
      // The newest sample takes the last coefficient. The model is held to the design's own curve,
      // not to the fit, so the 0.03 has to cover the fitting error as well.
      const double u = d.prefilter[0] * in[i - 2] + d.prefilter[1] * in[i - 1] + d.prefilter[2] * in[i];
      EXPECT_NEAR(a[i], d.curve(u), 0.03) << "u=" << u;
    }
    // A clipper: full-scale input stays bounded, quiet input passes nearly linearly.
    float peak = 0.0f;
    for (float v : a) peak = std::max(peak, std::fabs(v));
    EXPECT_LT(peak, 1.1f);
    // Compares the slopes at zero as central differences over 0.02, on the fit itself and without
    // running the model.
    EXPECT_NEAR((eval_fit(fit, 0.01) - eval_fit(fit, -0.01)) / 0.02, (d.curve(0.01) - d.curve(-0.01)) / 0.02, 0.05);
  }
}

TEST(FactoryAmpModels, WeightsFillTheStandardGeometryExactly) {
  const AmpDesign& d = amp_designs().front();
  const auto weights = wavenet_weights(d, fit_curve(d.curve, d.fit_range));
  EXPECT_EQ(weights.size(), kStandardWeightCount);
  const std::string bytes = namb_bytes(weights);
  // Four bytes per weight plus 80 that hold none.
  EXPECT_EQ(bytes.size(), 80 + 4 * kStandardWeightCount);
  // One flipped weight byte breaks the checksum.
  std::string broken = bytes;
  // Flipping the lowest bit leaves the length unchanged, so the reader cannot reject the data by
  // its size.
  broken[100] = static_cast<char>(broken[100] ^ 1);
  EXPECT_TRUE(velmora::nam_inference::read_namb(bytes).has_value());
  EXPECT_FALSE(velmora::nam_inference::read_namb(broken).has_value());
}

// Uses a non-fatal check because a fatal one needs a function returning void. A failed decode
// gives an empty result, and the caller's own checks then run on it.
velmora::platform::decode::DecodedPcm decode(const fs::path& p) {
  auto r = velmora::platform::decode::decode_file(p);
  EXPECT_TRUE(r.has_value()) << p;
  return r ? std::move(*r) : velmora::platform::decode::DecodedPcm{};
}

TEST(FactoryImpulses, CabinetsAreShortAndShaped) {
  ASSERT_TRUE(fs::is_regular_file(kContent / "audio/IR/cab/12inch.wav"));
  for (const CabinetDesign& d : cabinet_designs()) {
    SCOPED_TRACE(d.file);
    const AudioBuffer ir = design_cabinet(d, 48000);
    EXPECT_LE(ir.frames(), 4096u);  // the cabinet stage's limit at 48 kHz
    // The response is 1 at 1 kHz, so the two limits below read as levels relative to it: 0.1 is 20
    // dB down and 0.5 about 6 dB down.
    EXPECT_NEAR(response_at(ir, 1000.0), 1.0, 1e-6);
    EXPECT_LT(response_at(ir, 12000.0), 0.1);  // the cone's roll-off
    EXPECT_LT(response_at(ir, 30.0), 0.5);     // and the cabinet's low cut
    const auto file = decode(kContent / "audio/IR/cab" / d.file);
    EXPECT_EQ(file.file_channels, 1u);
    EXPECT_EQ(file.sample_rate, 48000u);
    // Ties the stored file to a fresh design by length; the samples themselves are not compared.
    EXPECT_EQ(file.frames(), ir.frames());
  }
}

TEST(FactoryImpulses, ReverbsAreStereoAndDecay) {
  ASSERT_TRUE(fs::is_regular_file(kContent / "audio/IR/rev/oldhall_long.wav"));
  for (const ReverbDesign& d : reverb_designs()) {
    SCOPED_TRACE(d.file);
    const AudioBuffer ir = design_reverb(d, 48000);
    ASSERT_EQ(ir.channels, 2);
    EXPECT_LE(ir.frames(), 3u * 48000u);  // the reverb slot keeps at most three seconds
    double head = 0, tail = 0, left = 0;
    const std::size_t n = ir.frames();
    // Sums the left channel's energy over the first tenth, the last tenth and the whole. With
    // 48000 frames the head ends before frame 4800 and the tail begins after 43200.
    for (std::size_t i = 0; i < n; ++i) {
      const double l = ir.samples[i * 2];
      if (i < n / 10) head += l * l;
      if (i > n * 9 / 10) tail += l * l;
      left += l * l;
    }
    // A ratio of 1e-3 in energy means the last tenth lies at least 30 dB under the first.
    EXPECT_LT(tail, head * 1e-3);
    double lr = 0, rr = 0;
    for (std::size_t i = 0; i < n; ++i) {
      lr += ir.samples[i * 2] * ir.samples[i * 2 + 1];
      rr += ir.samples[i * 2 + 1] * ir.samples[i * 2 + 1];
    }
    // Normalised correlation without delay: identical channels would give 1, and the absolute
    // value catches inverted ones too.
    EXPECT_LT(std::fabs(lr) / std::sqrt(left * rr), 0.3);  // decorrelated channels
    const auto file = decode(kContent / "audio/IR/rev" / d.file);
    EXPECT_EQ(file.file_channels, 2u);
  }
}

TEST(FactoryEffectsAssets, ThePanelDefaultsFindThem) {
  namespace fx_host = velmora::audio::fx_host;
  const std::optional<fs::path> data = kContent;
  EXPECT_EQ(fx_host::fx_default_cab_ir_path(data), (kContent / "audio/IR/cab/12inch.wav").string());
  EXPECT_EQ(fx_host::fx_default_reverb_ir_path(data), (kContent / "audio/IR/rev/oldhall_long.wav").string());
  EXPECT_EQ(fx_host::fx_default_nam_path(data), (kContent / "amps/clean_soft.nam").string());
  // An upper-case name without its extension has to resolve to the lower-case file.
  EXPECT_EQ(fx_host::fx_resolve_asset(data, "nam", "CRUNCH_WARM"), (kContent / "amps/crunch_warm.nam").string());
}

}  // namespace
}  // namespace factory
