#include "factory/amp_models.hpp"

#include <zlib.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "core/json_writer.hpp"

namespace factory {

namespace {

constexpr std::size_t kChannels = 16, kHead = 8, kKernel = 3, kLayersPerArray = 10;
const std::vector<std::uint64_t> kDilations = {1, 2, 4, 8, 16, 32, 64, 128, 256, 512};

/// Solves the square system in place (Gaussian elimination with partial pivoting).
std::vector<double> solve(std::vector<std::vector<double>> a, std::vector<double> b) {
  const std::size_t n = b.size();
  for (std::size_t col = 0; col < n; ++col) {
    std::size_t pivot = col;
    for (std::size_t r = col + 1; r < n; ++r) {
      if (std::fabs(a[r][col]) > std::fabs(a[pivot][col])) pivot = r;
    }
    std::swap(a[col], a[pivot]);
    std::swap(b[col], b[pivot]);
    for (std::size_t r = col + 1; r < n; ++r) {
      const double f = a[r][col] / a[col][col];
      for (std::size_t c = col; c < n; ++c) a[r][c] -= f * a[col][c];
      b[r] -= f * b[col];
    }
  }
  std::vector<double> x(n, 0.0);
  for (std::size_t i = n; i-- > 0;) {
    double s = b[i];
    for (std::size_t c = i + 1; c < n; ++c) s -= a[i][c] * x[c];
    x[i] = s / a[i][i];
  }
  return x;
}

void put_u16(std::string& s, std::size_t at, std::uint16_t v) {
  s[at] = static_cast<char>(v & 0xFF);
  s[at + 1] = static_cast<char>(v >> 8);
}
void put_u32(std::string& s, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) s[at + static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

nlohmann::json layer_config(std::uint64_t input, std::uint64_t channels, std::uint64_t head, bool head_bias) {
  return {{"input_size", input},   {"condition_size", 1},     {"head_size", head},
          {"channels", channels},  {"kernel_size", kKernel},  {"dilations", kDilations},
          {"activation", "Tanh"},  {"gated", false},          {"head_bias", head_bias}};
}

}  // namespace

const std::vector<AmpDesign>& amp_designs() {
  static const std::vector<AmpDesign> kAmps = {
      // Nearly linear at low levels, a soft knee towards full scale.
      {"clean_soft", "clean", {0.0f, 0.0f, 1.0f}, 3.0,
       [](double u) { return u / std::cbrt(1.0 + std::fabs(u * u * u)); }},
      // More gain, an asymmetric curve (the negative side flattens earlier) and a little treble
      // lift before the clipping.
      {"crunch_warm", "crunch", {-0.12f, 0.0f, 1.12f}, 3.0,
       [](double u) { return u >= 0 ? std::tanh(2.2 * u) : 0.8 * std::tanh(2.2 * u / 0.8); }},
      // A round, algebraic soft clipper after a gentle smoothing of the top end.
      {"round_bass", "clean", {0.2f, 0.3f, 0.5f}, 3.0,
       [](double u) { return 1.4 * u / std::sqrt(1.0 + 1.96 * u * u); }},
  };
  return kAmps;
}

UnitFit fit_curve(const std::function<double(double)>& curve, double range) {
  UnitFit fit;
  for (std::size_t c = 0; c < kUnits; ++c) {
    fit.gain[c] = 0.25 * std::pow(2.0, static_cast<double>(c) / 3.0);
    fit.bias[c] = (static_cast<double>(c % 3) - 1.0) * 0.6;
  }
  // Least squares for the unit weights and the offset over an even grid, with a light ridge term
  // that keeps the weights small.
  const std::size_t n = kUnits + 1;
  std::vector<std::vector<double>> ata(n, std::vector<double>(n, 0.0));
  std::vector<double> atb(n, 0.0);
  constexpr int kPoints = 2001;
  std::vector<double> row(n);
  for (int p = 0; p < kPoints; ++p) {
    const double u = -range + 2.0 * range * p / (kPoints - 1);
    // Small inputs matter most: they are what a clean amp mostly sees.
    const double w = 1.0 + 4.0 * std::exp(-u * u);
    for (std::size_t c = 0; c < kUnits; ++c) row[c] = std::tanh(fit.gain[c] * u + fit.bias[c]);
    row[kUnits] = 1.0;
    const double y = curve(u);
    for (std::size_t i = 0; i < n; ++i) {
      for (std::size_t j = 0; j < n; ++j) ata[i][j] += w * row[i] * row[j];
      atb[i] += w * row[i] * y;
    }
  }
  for (std::size_t i = 0; i < n; ++i) ata[i][i] += 1e-6 * kPoints;
  const std::vector<double> x = solve(ata, atb);
  for (std::size_t c = 0; c < kUnits; ++c) fit.weight[c] = x[c];
  fit.offset = x[kUnits];
  for (int p = 0; p < kPoints; ++p) {
    const double u = -range + 2.0 * range * p / (kPoints - 1);
    fit.max_error = std::max(fit.max_error, std::fabs(eval_fit(fit, u) - curve(u)));
  }
  return fit;
}

double eval_fit(const UnitFit& fit, double u) {
  double y = fit.offset;
  for (std::size_t c = 0; c < kUnits; ++c) y += fit.weight[c] * std::tanh(fit.gain[c] * u + fit.bias[c]);
  return y;
}

std::vector<float> wavenet_weights(const AmpDesign& design, const UnitFit& fit) {
  std::vector<float> w;
  w.reserve(kStandardWeightCount);
  auto zeros = [&w](std::size_t n) { w.insert(w.end(), n, 0.0f); };
  // First array: input 1 -> 16 channels; the input goes to channel 0 only.
  w.push_back(1.0f);
  zeros(kChannels - 1);
  for (std::size_t layer = 0; layer < kLayersPerArray; ++layer) {
    // Dilated convolution, by output channel, input channel, tap (oldest tap first).
    for (std::size_t o = 0; o < kChannels; ++o) {
      for (std::size_t i = 0; i < kChannels; ++i) {
        for (std::size_t k = 0; k < kKernel; ++k) {
          const bool live = layer == 0 && i == 0;
          w.push_back(live ? static_cast<float>(fit.gain[o] * design.prefilter[k]) : 0.0f);
        }
      }
    }
    for (std::size_t o = 0; o < kChannels; ++o) w.push_back(layer == 0 ? static_cast<float>(fit.bias[o]) : 0.0f);
    zeros(kChannels);                         // condition projection
    zeros(kChannels * kChannels + kChannels);  // layer output and its bias: the residual carries x
  }
  // Head of the first array, 16 -> 8 without bias: row 0 sums the units.
  for (std::size_t q = 0; q < kHead; ++q) {
    for (std::size_t c = 0; c < kChannels; ++c) w.push_back(q == 0 ? static_cast<float>(fit.weight[c]) : 0.0f);
  }
  // Second array: 16 -> 8 channels, all silent; its head bias carries the fitted offset.
  zeros(kHead * kChannels);
  for (std::size_t layer = 0; layer < kLayersPerArray; ++layer) {
    zeros(kHead * kHead * kKernel + kHead + kHead + kHead * kHead + kHead);
  }
  zeros(kHead);
  w.push_back(static_cast<float>(fit.offset));
  w.push_back(1.0f);  // head scale
  return w;
}

std::string nam_json_text(const AmpDesign& design, const std::vector<float>& weights) {
  nlohmann::json doc;
  doc["version"] = "0.5.4";
  doc["architecture"] = "WaveNet";
  doc["config"] = {{"layers", {layer_config(1, kChannels, kHead, false), layer_config(kChannels, kHead, 1, true)}},
                   {"head", nullptr},
                   {"head_scale", 1.0}};
  nlohmann::json list = nlohmann::json::array();
  for (float v : weights) list.push_back(static_cast<double>(v));
  doc["weights"] = std::move(list);
  doc["sample_rate"] = 48000;
  doc["metadata"] = {{"name", design.name},
                     {"modeled_by", "velmora factory generator (weights fitted to a soft-clipping curve)"},
                     {"gear_type", "amp"},
                     {"tone_type", design.tone_type},
                     {"loudness", -18.0}};
  velmora::core::json::WriteOptions options = velmora::core::json::kPrettyFile;
  options.float_width = velmora::core::json::FloatWidth::F32;
  return velmora::core::json::write(doc, options);
}

std::string namb_bytes(const std::vector<float>& weights) {
  constexpr std::size_t kHeader = 80;
  std::string out(kHeader, '\0');
  std::memcpy(out.data(), "NAMB", 4);
  put_u16(out, 4, 1);
  put_u32(out, 12, static_cast<std::uint32_t>(kHeader));
  const char version[] = "0.5.4";
  std::memcpy(out.data() + 32, version, sizeof version - 1);
  put_u32(out, 64, std::bit_cast<std::uint32_t>(48000.0f));
  put_u32(out, 68, std::bit_cast<std::uint32_t>(12.0f));  // input level, dBu
  put_u32(out, 72, std::bit_cast<std::uint32_t>(12.0f));  // output level, dBu
  std::string data(weights.size() * 4, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) put_u32(data, i * 4, std::bit_cast<std::uint32_t>(weights[i]));
  put_u32(out, 24, static_cast<std::uint32_t>(crc32_z(0L, reinterpret_cast<const Bytef*>(data.data()), data.size())));
  return out + data;
}

}  // namespace factory
