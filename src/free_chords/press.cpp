/*
 * Turns the page's JSON for a press into the typed values of this module. The group is read as a
 * name, the source as an object whose "kind" picks the variant, and the whole argument object
 * through a field table that calls the other two readers.
 */
#include "free_chords/press.hpp"

namespace velmora::core::json {

using namespace free_chords;

// The position in kNames becomes the enum value, so the names must stay in the order of
// PressGroup: "melody" is position 1, which is Melody.
PressGroup Read<PressGroup>::read(Reader& r) {
  static constexpr std::string_view kNames[] = {"chord", "melody"};
  return static_cast<PressGroup>(r.read_unit_variant(kNames));
}

namespace {
// Holds the fields until the whole object is read, since "kind" may come after the fields that
// belong to it.
struct SourceFields {
  std::optional<std::string> kind;
  std::optional<ChordToken> token;
  std::optional<std::vector<std::uint8_t>> pads;
  std::optional<bool> octave_up, high;
  std::optional<std::uint8_t> note;
};
}  // namespace

// Collects first and chooses afterwards. A known field is therefore parsed even if the final kind
// has no use for it: a malformed "token" fails a "note" source too.
PressSource Read<PressSource>::read(Reader& r) {
  SourceFields f;
  r.read_object("internally tagged enum PressSource", [&](ObjectAccess& o) {
    while (auto key = o.next_key()) {
      Reader& v = o.value();
      // Tests presence before the value is read, so a repeated key is refused rather than
      // overwriting the first one.
      auto once = [&](bool present) {
        if (present) throw duplicate_field(*key);
      };
      if (*key == "kind") {
        once(f.kind.has_value());
        f.kind = v.read_string();
      } else if (*key == "token") {
        once(f.token.has_value());
        f.token = Read<ChordToken>::read(v);
      } else if (*key == "pads") {
        f.pads = v.read_optional([](Reader& in) { return Read<std::vector<std::uint8_t>>::read(in); });
      } else if (*key == "octaveUp") {
        once(f.octave_up.has_value());
        f.octave_up = v.read_bool();
      } else if (*key == "high") {
        once(f.high.has_value());
        f.high = v.read_bool();
      } else if (*key == "note") {
        once(f.note.has_value());
        f.note = v.read_u8();
      } else {
        // The value of an unknown key still has to be consumed before the next key can be read.
        v.skip();
      }
    }
  });
  // Relies on fail() not returning, as the optional is dereferenced right below.
  if (!f.kind) r.fail(missing_field("kind").message());
  if (*f.kind == "chord") {
    if (!f.token) r.fail(missing_field("token").message());
    // Missing flags count as false, and missing pads stay empty in the optional.
    return ChordSource{*f.token, f.pads, f.octave_up.value_or(false), f.high.value_or(false)};
  }
  if (*f.kind == "note") {
    if (!f.note) r.fail(missing_field("note").message());
    return NoteSource{*f.note};
  }
  if (*f.kind == "silent") return SilentSource{};
  static constexpr std::string_view kKinds[] = {"chord", "note", "silent"};
  r.fail(unknown_variant(*f.kind, kKinds).message());
}

FreePressArgs Read<FreePressArgs>::read(Reader& r) {
  // Built on the first call and reused by later ones. Unlike a ChordToken, these arguments have no
  // array form.
  static const RecordReader<FreePressArgs> kArgs = RecordReader<FreePressArgs>("struct FreePressArgs", {.accept_array = false})
                                                       .field("id", &FreePressArgs::id)
                                                       .field("group", &FreePressArgs::group)
                                                       .field("source", &FreePressArgs::source)
                                                       .field("velocities", &FreePressArgs::velocities)
                                                       .field("chordChange", &FreePressArgs::chord_change)
                                                       .field("mono", &FreePressArgs::mono)
                                                       .field("synth", &FreePressArgs::synth)
                                                       .field("minHold", &FreePressArgs::min_hold, [](Reader& in) {
                                                         return in.read_optional([](Reader& x) { return Read<MinHold>::read(x); });
                                                       });
  return kArgs.read(r);
}

}  // namespace velmora::core::json
