#pragma once
// Hand-built string records and samples for the voice-source tests.
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "sample_loader/loading/sample_store.hpp"

namespace velmora::voice_manager::test_support {

namespace ld = sample_loader::loading;

/// A tiny sample with a name, recorded note and tune offset.
inline ld::SampleHandle named(std::string name, std::uint8_t note = 60, std::int32_t cents = 0) {
  auto s = std::make_shared<ld::DecodedSample>();
  s->name = std::move(name);
  s->root_note = note;
  s->tune_cents = cents;
  s->left = ld::SampleData::from_f32(std::vector<float>(4, 0.1f));
  return s;
}

/// String records from (folder number, notes with a layer-1 sample).
inline std::vector<ld::StringRecord> strings(const std::vector<std::pair<std::uint16_t, std::vector<int>>>& spec) {
  std::vector<ld::StringRecord> out;
  for (const auto& [number, notes] : spec) {
    ld::StringRecord r;
    r.number = number;
    for (int n : notes) {
      r.layers[1][static_cast<std::uint8_t>(n)] =
          named("s" + std::to_string(number) + "/" + std::to_string(n), static_cast<std::uint8_t>(n));
    }
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace velmora::voice_manager::test_support
