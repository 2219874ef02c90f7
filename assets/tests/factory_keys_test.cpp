// Which recording a key of a factory instrument plays, with the instrument loaded as the program
// loads it and each press chosen by the program's own lookup.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "factory/note_names.hpp"
#include "factory_measure.hpp"
#include "voice_manager/source/sample_source.hpp"

namespace factory {
namespace {

namespace fs = std::filesystem;
namespace vm = velmora::voice_manager;

const fs::path kLibrary = fs::path(FACTORY_CONTENT_DIR) / "audio";

// Every rendered key of every flat instrument, in each of its layers, plays its own file on every
// one of several presses, at the bottom, middle and top velocity of the layer: never the
// neighbouring key's recording transposed, which sounds another level course and another swell.
// (A stringed instrument's note is played on the string its string lookup chooses.)
TEST(FactoryKeys, EverySampledKeyPlaysItsOwnRecordingAtEveryLayer) {
  for (const InstrumentSpec& spec : factory_instruments()) {
    if (!spec.open_strings.empty()) continue;
    SCOPED_TRACE(spec.id);
    measure::LoadedInstrument loaded(kLibrary, spec);
    ASSERT_TRUE(loaded.ok());
    int wrong = 0;
    for (const int note : instrument_notes(spec)) {
      for (const VelocityLayer& layer : velocity_layers(spec)) {
        const std::string own = "/" + sample_stem(note) + "_" + std::string(layer.tag) + ".flac";
        const auto [lo, hi] = vm::velocity_layer_span(vm::velocity_layer(static_cast<std::uint8_t>(layer.velocity)));
        for (const int velocity : {std::max<int>(lo, 1), layer.velocity, static_cast<int>(hi)}) {
          const std::vector<std::string> played = loaded.pressed_samples(note, velocity, 4);
          for (std::size_t press = 0; press < played.size(); ++press) {
            const std::string& name = played[press];
            const bool is_own = name.size() >= own.size() && name.compare(name.size() - own.size(), own.size(), own) == 0;
            if (!is_own && ++wrong <= 20) {
              ADD_FAILURE() << "key " << note << " at velocity " << velocity << ", press " << press + 1 << " plays '"
                            << name << "', not its own " << own.substr(1);
            }
          }
        }
      }
    }
    EXPECT_EQ(wrong, 0) << "presses that played another recording";
  }
}

}  // namespace
}  // namespace factory
