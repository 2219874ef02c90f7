// factory_effects: writes the effects panel's factory assets into a resource folder: cabinet
// impulses (audio/IR/cab), reverb impulses (audio/IR/rev) and amp models (amps/, each in both
// the .nam and the .namb form).
//
//   factory_effects --out <resource folder> [--stamp <file>]
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "factory/amp_models.hpp"
#include "factory/audio_io.hpp"
#include "factory/impulses.hpp"
#include "factory/render.hpp"

namespace fs = std::filesystem;
using namespace factory;

namespace {

// Writes beside the target and then renames, so the target is replaced in one step. A folder that
// could not be created shows up as a failed stream, which is why the first error code is not
// checked.
bool write_bytes(const fs::path& p, const std::string& bytes) {
  std::error_code ec;
  fs::create_directories(p.parent_path(), ec);
  const fs::path tmp = p.string() + ".tmp";
  {
    // The inner block closes the stream before the rename.
    std::ofstream f(tmp, std::ios::binary | std::ios::trunc);
    f.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    if (!f) return false;
  }
  fs::rename(tmp, p, ec);
  return !ec;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path out, stamp;
  // Options are taken in pairs, so a last option without a value is ignored, as are unknown ones.
  for (int i = 1; i + 1 < argc; i += 2) {
    const std::string k = argv[i];
    if (k == "--out") out = argv[i + 1];
    else if (k == "--stamp") stamp = argv[i + 1];
  }
  if (out.empty()) {
    std::fprintf(stderr, "usage: factory_effects --out <resource folder> [--stamp <file>]\n");
    return 2;
  }
  std::error_code ec;
  // Everything already in the output folder is deleted, so it must hold nothing but generated
  // assets.
  fs::remove_all(out, ec);
  bool ok = true;
  for (const CabinetDesign& d : cabinet_designs()) {
    // The &= does not short-circuit: after a failure the remaining files are still written.
    ok &= write_audio(out / "audio/IR/cab" / d.file, design_cabinet(d, kSampleRate), FileKind::Wav24);
  }
  for (const ReverbDesign& d : reverb_designs()) {
    ok &= write_audio(out / "audio/IR/rev" / d.file, design_reverb(d, kSampleRate), FileKind::Wav24);
  }
  for (const AmpDesign& d : amp_designs()) {
    // One fit and one set of weights feed both forms, which keeps the .nam and .namb models alike.
    const UnitFit fit = fit_curve(d.curve, d.fit_range);
    const std::vector<float> weights = wavenet_weights(d, fit);
    std::printf("factory_effects: amp model %s fitted within %.4f\n", d.name.c_str(), fit.max_error);
    ok &= write_bytes(out / "amps" / (d.name + ".nam"), nam_json_text(d, weights));
    ok &= write_bytes(out / "amps" / (d.name + ".namb"), namb_bytes(weights));
  }
  if (!ok) {
    std::fprintf(stderr, "factory_effects: could not write every file under %s\n", out.c_str());
    return 1;
  }
  // Comes last, so a run that failed to write an asset does not touch the stamp.
  if (!stamp.empty() && !write_bytes(stamp, "made\n")) return 1;
  return 0;
}
