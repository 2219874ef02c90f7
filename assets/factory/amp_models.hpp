#pragma once
// Amp models of our own: Standard-geometry WaveNet networks (two layer arrays of 16 and 8
// channels, kernel 3, dilations 1 to 512) whose weights are computed here, not trained. The first
// layer of the first array holds 16 tanh units fed by a three-tap pre-filter of the input; the
// head of that array sums them with weights fitted by least squares to a soft-clipping curve;
// every other layer is silent and the residual path carries the input through. The same weights
// are written in both model formats: the JSON `.nam` form and the binary `.namb` form.
#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace factory {

inline constexpr std::size_t kUnits = 16;
inline constexpr std::size_t kStandardWeightCount = 13802;

struct AmpDesign {
  std::string name;                 ///< file stem in amps/
  std::string tone_type;            ///< metadata: "clean", "crunch", …
  std::array<float, 3> prefilter;   ///< taps on x[t-2], x[t-1], x[t]
  double fit_range;                 ///< the curve is fitted for pre-filtered inputs in [-range, range]
  std::function<double(double)> curve;  ///< the static transfer curve to fit
};

const std::vector<AmpDesign>& amp_designs();

/// The fitted units: z_c = tanh(gain_c * u + bias_c), y = sum a_c z_c + offset.
struct UnitFit {
  std::array<double, kUnits> gain{}, bias{}, weight{};
  double offset = 0.0;
  double max_error = 0.0;  ///< largest |fit - curve| over the fitting range
};

UnitFit fit_curve(const std::function<double(double)>& curve, double range);
/// The fitted transfer at one pre-filtered input value.
double eval_fit(const UnitFit& fit, double u);

/// The 13802 weights of the Standard WaveNet, in file order.
std::vector<float> wavenet_weights(const AmpDesign& design, const UnitFit& fit);

/// The two file forms of one model.
std::string nam_json_text(const AmpDesign& design, const std::vector<float>& weights);
std::string namb_bytes(const std::vector<float>& weights);

}  // namespace factory
