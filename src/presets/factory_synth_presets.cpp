// The built-in synth presets. Each carried text is the JSON of its record in declaration order,
// indented by two spaces with CRLF line ends; "[init]" leaves out the four glide keys.
#include <string>
#include <vector>

#include "presets/synth_presets.hpp"

namespace velmora::presets {
namespace {

using synth_params::DistortionStyle;
using synth_params::FilterType;
using synth_params::LfoShape;
using synth_params::ModFxMode;
using synth_params::NoiseType;
using synth_params::OscWaveform;
using synth_params::SubWaveform;
using synth_params::SynthEqBand;

// The base of every record here. Fields not set keep the defaults of SynthParams, so a changed
// default also changes the presets built from it.
SynthParams init_record() {
  SynthParams p;
  p.schema_version = kSynthPresetSchemaVersion;
  // Only "[init]" keeps this level; the other records overwrite it.
  p.osc1_level = 0.50039065f;
  p.osc2_enabled = false;
  p.filter_enabled = false;
  p.reverb_enabled = false;
  p.sub_enabled = false;
  p.noise_enabled = false;
  p.filt_env_enabled = false;
  p.lfo1_enabled = false;
  p.lfo2_enabled = false;
  p.mod_env1_enabled = false;
  p.mod_env2_enabled = false;
  return p;
}

// Turns six of the sections that init_record switched off back on. osc2, sub, noise and reverb are
// not among them, so each preset must enable those itself.
void all_sections_on(SynthParams& p) {
  p.filter_enabled = true;
  p.filt_env_enabled = true;
  p.lfo1_enabled = true;
  p.lfo2_enabled = true;
  p.mod_env1_enabled = true;
  p.mod_env2_enabled = true;
}

// osc2 stays disabled from init_record although its waveform and detune are set below; those
// values are part of the record and do not switch the section on.
SynthParams pluck1_record() {
  // The order matters in each of these builders: base record first, then the section flags, then
  // the preset's own values, since a later assignment wins.
  SynthParams p = init_record();
  all_sections_on(p);
  p.sub_enabled = true;
  p.noise_enabled = true;
  p.osc1_level = 1.0f;
  p.osc2_waveform = OscWaveform::Saw;
  p.osc2_detune = 0.0f;
  p.unison_spread = 0.0f;
  p.filter_cutoff = 77.1997f;
  p.filter_resonance = 0.15f;
  p.filter_env_amount = 0.396961f;
  p.filter_keytrack = 0.7f;
  p.amp_sustain = 1.0f;
  p.amp_release = 0.02f;
  p.filt_decay = 0.4971607f;
  p.filt_sustain = 0.18f;
  p.filt_release = 0.02f;
  p.synth_in_trim = 4.121719f;
  p.chorus_speed = 0.51f;
  p.tape_drive = 0.25f;
  return p;
}

// Of the sections all_sections_on leaves alone, only osc2 is enabled here. The sub, noise and
// reverb values below are set while their flags stay false.
SynthParams mellow1_record() {
  SynthParams p = init_record();
  all_sections_on(p);
  p.osc2_enabled = true;
  p.delay_enabled = true;
  p.osc1_waveform = OscWaveform::Sine;
  // These literals keep their full digits because the carried text is written from the record;
  // rounding one would change the preset.
  p.osc1_detune = -8.243075f;
  p.osc1_level = 0.799413f;
  p.osc1_pulse_width = 0.444289f;
  p.osc2_waveform = OscWaveform::Saw;
  p.osc2_detune = 9.041623f;
  p.osc2_level = 0.3190039f;
  p.osc2_pulse_width = 0.5041952f;
  p.sub_waveform = SubWaveform::Square;
  p.sub_level = 0.5202404f;
  p.noise_type = NoiseType::Pink;
  p.noise_level = 0.0058713616f;
  p.lfo1_rate = 0.68540066f;
  p.lfo2_rate = 0.07248894f;
  p.lfo2_shape = LfoShape::Random;
  p.vel_to_amp = 0.5691051f;
  p.vel_to_cutoff = 0.43884256f;
  p.wheel_to_vibrato = 0.396712f;
  p.lfo2_to_osc2_detune = 0.37811473f;
  p.filter_type = FilterType::Lp48;
  p.filter_cutoff = 3929.5957f;
  p.filter_resonance = 0.12962176f;
  p.filter_env_amount = 0.29411858f;
  p.filter_drive = 0.15500362f;
  p.filter_keytrack = 0.70654833f;
  p.amp_attack = 0.0029158457f;
  p.amp_decay = 1.0222098f;
  p.amp_sustain = 0.735021f;
  p.amp_release = 1.4820423f;
  p.filt_attack = 0.14738601f;
  p.filt_decay = 0.19161642f;
  p.filt_sustain = 0.37275094f;
  p.filt_release = 0.2601545f;
  p.mod_env1_attack = 0.039705455f;
  p.mod_env1_decay = 0.057952635f;
  p.mod_env1_sustain = 0.71164227f;
  p.mod_env1_release = 0.45569128f;
  p.mod_env2_attack = 0.004132486f;
  p.mod_env2_decay = 1.7869964f;
  p.mod_env2_sustain = 0.6603605f;
  p.mod_env2_release = 0.67060053f;
  p.reverb_mix = 0.11289979f;
  p.reverb_size = 0.8764626f;
  p.reverb_tone = 0.2792697f;
  p.delay_time = 0.375f;
  p.delay_feedback = 0.20949548f;
  p.delay_mix = 0.32365438f;
  p.delay_ping_pong = true;
  // Nothing here derives delay_time from delay_note or the other way round, so changing one leaves
  // the other as it was.
  p.delay_note = "8d";
  p.synth_in_trim = 2.4403124f;
  p.distortion_drive = 0.5409033f;
  p.distortion_tone = 0.62721896f;
  p.distortion_mix = 0.41855276f;
  p.distortion_style = DistortionStyle::Crush;
  p.chorus_speed = 0.26574552f;
  p.chorus_depth = 0.43774334f;
  p.chorus_mix = 0.84423655f;
  p.auto_gain_db = -1.2285337f;
  return p;
}

// Enables sub, delay and eq on top of the shared sections. osc2, noise and reverb stay disabled
// even though their values are filled in.
SynthParams pad1_record() {
  SynthParams p = init_record();
  all_sections_on(p);
  p.delay_enabled = true;
  p.sub_enabled = true;
  p.eq_enabled = true;
  p.osc1_detune = -15.383187f;
  p.osc1_level = 0.85019433f;
  p.osc1_pulse_width = 0.28047323f;
  p.osc2_waveform = OscWaveform::Saw;
  p.osc2_detune = 15.04904f;
  p.osc2_level = 0.45567968f;
  p.osc2_pulse_width = 0.5394732f;
  p.osc2_semi = 4;
  p.sub_level = 0.25526404f;
  p.noise_type = NoiseType::Pink;
  p.noise_level = 0.13884027f;
  p.unison_voices = 4;
  p.unison_detune = 8.11373f;
  p.unison_spread = 0.6380283f;
  p.lfo1_rate = 2.617444f;
  p.lfo1_fade = 0.6496292f;
  p.lfo2_rate = 0.4714725f;
  p.lfo2_shape = LfoShape::RampDown;
  p.vel_to_amp = 0.62370265f;
  p.vel_to_cutoff = 0.25113857f;
  p.mod_env2_to_pitch = -0.005144905f;
  p.filter_type = FilterType::Lp48;
  p.filter_cutoff = 2381.614f;
  p.filter_resonance = 0.39938885f;
  p.filter_env_amount = 0.06257445f;
  p.filter_drive = 0.000015315138f;
  p.amp_attack = 0.11689483f;
  p.amp_decay = 0.085538f;
  p.amp_sustain = 0.9076477f;
  p.amp_release = 1.3080674f;
  p.amp_curve_log = true;
  p.filt_attack = 0.32722068f;
  p.filt_decay = 1.9935104f;
  p.filt_sustain = 0.2947476f;
  p.filt_release = 0.29431936f;
  p.filt_curve_log = true;
  p.mod_env1_attack = 0.739515f;
  p.mod_env1_decay = 0.091112174f;
  p.mod_env1_sustain = 0.19061416f;
  p.mod_env1_release = 0.94644153f;
  p.mod_env1_curve_log = true;
  p.mod_env2_attack = 0.013587236f;
  p.mod_env2_decay = 0.27207464f;
  p.mod_env2_sustain = 0.6518498f;
  p.mod_env2_release = 0.36314255f;
  p.mod_env2_curve_log = true;
  p.reverb_mix = 0.29543447f;
  p.reverb_size = 0.7998756f;
  p.reverb_tone = 0.47844544f;
  p.delay_time = 0.125f;
  p.delay_feedback = 0.40069336f;
  p.delay_mix = 0.25875694f;
  p.delay_ping_pong = true;
  p.delay_note = "16";
  p.synth_in_trim = -2.8903124f;
  p.distortion_drive = 0.24456772f;
  p.distortion_tone = 0.49317327f;
  p.distortion_mix = 0.8352891f;
  p.distortion_style = DistortionStyle::Crush;
  p.dist_post_fx = true;
  p.modfx_mode = ModFxMode::Flanger;
  p.chorus_speed = 0.6506273f;
  p.chorus_depth = 0.5689277f;
  p.chorus_mix = 0.3936365f;
  p.tape_drive = 0.25f;
  // The bands are appended in list order and their fields are given by position, so the two
  // booleans at the end are easy to swap by mistake. The list ends up with 14 bands: four here,
  // nine from the loop and the closing lpf.
  p.eq_bands.push_back(SynthEqBand{"hpf", 270.35895f, -3.5721703f, 0.707f, "shelf", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"peak", 200.0f, 0.0f, 1.0f, "filter", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"peak", 1000.0f, 0.0f, 1.0f, "filter", "stereo", true, false});
  p.eq_bands.push_back(SynthEqBand{"peak", 5000.0f, 0.0f, 1.0f, "filter", "stereo", true, false});
  // Fills indexes 4 to 12 with identical bands. They match the 1000 Hz band above except that both
  // closing booleans are flipped.
  for (int i = 0; i < 9; ++i) {
    p.eq_bands.push_back(SynthEqBand{"peak", 1000.0f, 0.0f, 1.0f, "filter", "stereo", false, true});
  }
  // Has to come after the loop to land at index 13, the end of the list.
  p.eq_bands.push_back(SynthEqBand{"lpf", 3748.3374f, 9.717549f, 0.707f, "shelf", "stereo", true, false});
  return p;
}

// The carried text of a record: the pretty form with CRLF line ends, optionally without the
// glide keys.
std::string carried_text(const SynthParams& p, bool without_glide) {
  const std::string lf = synth_params::write_synth_params(p, synth_params::WriteStyle::Pretty);
  std::string out;
  std::size_t start = 0;
  // The bound includes the end of the text, so an empty piece after a final newline is visited
  // once and adds nothing. For "a\nb" the starts are 0 and 2, then 4 ends the loop.
  while (start <= lf.size()) {
    std::size_t end = lf.find('\n', start);
    if (end == std::string::npos) end = lf.size();
    std::string_view line(lf.data() + start, end - start);
    // Works on whole lines, so it depends on the pretty style putting each key on its own line.
    // The result stays valid JSON as long as a glide key is not the last in its object; otherwise
    // the line before would keep its comma.
    const bool skip = without_glide && line.find("\"glide_") != std::string_view::npos;
    if (!skip) {
      out.append(line);
      // A line break is added only where the source had one, so the text gains no extra break at
      // its end. A skipped line drops its break too.
      if (end < lf.size()) out.append("\r\n");
    }
    start = end + 1;
  }
  return out;
}

// Built on the first call and kept until the program ends, so references and spans into it stay
// valid. The static initialiser runs once even if several threads arrive together.
const std::vector<FactorySynthPreset>& chords_table() {
  static const std::vector<FactorySynthPreset> table = [] {
    std::vector<FactorySynthPreset> t;
    // Only this entry drops the glide keys; the others with a text pass false and keep them.
    const std::string init = carried_text(init_record(), true);
    t.push_back({"[init]", init});
    t.push_back({"pluck 1", carried_text(pluck1_record(), false)});
    // The entries below are never written to disk; only their names count as factory names.
    for (std::string_view name : {"pluck 2", "pluck 3", "simple", "pure vibe", "80s 1", "80s 2"}) t.push_back({name, {}});
    // Placed between the two name lists on purpose of position: the vector keeps push order, which
    // puts this entry at index 8 and "pad 1" at index 18 of 21.
    t.push_back({"mellow 1", carried_text(mellow1_record(), false)});
    for (std::string_view name : {"mellow 2", "lofi", "eerie", "supersaw 1", "supersaw 2", "swell 1", "harsh 1",
                                  "harsh 2", "harsh 3"}) {
      t.push_back({name, {}});
    }
    t.push_back({"pad 1", carried_text(pad1_record(), false)});
    // An empty text marks an entry that has a name only, as in the lists above; code that reads
    // the text must allow for that.
    t.push_back({"pad 2", {}});
    t.push_back({"pad 3", {}});
    return t;
  }();
  return table;
}

// Holds the same "[init]" text as the chords table, without the other factory names.
const std::vector<FactorySynthPreset>& init_only_table() {
  static const std::vector<FactorySynthPreset> table{{"[init]", carried_text(init_record(), true)}};
  return table;
}

}  // namespace

// Role 0 gets the chords table and any other value gets the "[init]" table, so there is no invalid
// role. The span points into a static table and needs no owner.
std::span<const FactorySynthPreset> factory_synth_presets(std::uint8_t role) {
  return role == 0 ? std::span<const FactorySynthPreset>(chords_table())
                   : std::span<const FactorySynthPreset>(init_only_table());
}

}  // namespace velmora::presets
