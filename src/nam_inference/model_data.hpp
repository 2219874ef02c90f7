#pragma once
// The parsed amp model, as both file formats are read into it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace velmora::nam_inference {

struct NamDate {
  std::optional<std::int32_t> year, month, day, hour, minute, second;
};

/// Kept as read; inference does not use it.
struct NamMetadata {
  std::optional<NamDate> date;
  std::optional<std::string> name, modeled_by, gear_make, gear_model, gear_type, tone_type;
  std::optional<nlohmann::json> training;
  std::optional<float> input_level_dbu, output_level_dbu, loudness;
};

/// One WaveNet layer array as the file describes it (which keys are read: see dispatcher.hpp).
struct NamLayerConfig {
  std::optional<std::uint64_t> input_size, condition_size, head_size, channels, kernel_size;
  std::optional<std::vector<std::uint64_t>> dilations;
  std::optional<std::string> activation;
  std::optional<bool> gated, head_bias;
};

struct NamConfig {
  std::vector<NamLayerConfig> layers;  // WaveNet layer arrays; absent = empty
  std::optional<std::string> head;
  std::optional<float> head_scale;  // not used: the WaveNet head scale is the last weight
  std::optional<std::uint64_t> num_layers, hidden_size;  // LSTM geometry
};

struct NamModelData {
  std::optional<std::string> version;
  std::string architecture;  // "LSTM" or "WaveNet", compared exactly
  NamConfig config;
  std::vector<float> weights;
  std::optional<float> sample_rate;
  std::optional<NamMetadata> metadata;
};

}  // namespace velmora::nam_inference
