/*
 * Reads credit text files, adds a built-in table of credits, and serves both to the front end as
 * JSON commands. The small field readers all rest on one parser of "KEY: value" text, and turn a
 * missing file, bad text or an empty value into no value, not an error. Above them, one path walks
 * the built-in table against the licences folder, and another walks the library roots for shared
 * folders and instruments. The command handlers at the end fetch the managed state first, then
 * answer exactly once, by a rejection or a result. Nothing read from disk is cached, so each call
 * sees the files as they are.
 */
#include "commands/credit_file.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "commands/app_state.hpp"
#include "commands/args.hpp"
#include "core/files.hpp"
#include "core/text.hpp"
#include "platform/desktop/desktop.hpp"
#include "sample_loader/audio_library.hpp"
#include "sample_loader/library_entry.hpp"

namespace velmora::commands {
namespace {

// A line opening with one of these and a colon ends the field before it, so a word added here also
// cuts existing values short wherever a line starts that way. Matching ignores ASCII case, and
// parse_credit_text finds no other field names.
constexpr std::array<std::string_view, 6> kCreditKeys = {"NAME", "DESCRIPTION", "AUTHOR", "SOURCE", "LICENSE", "NOTE"};
// Credit texts are a few lines; anything larger is not one.
constexpr std::uint64_t kCreditTextMaxBytes = 1 << 20;

// Folds only a to z, so bytes of multi-byte UTF-8 characters must match exactly. It tests a prefix
// alone; a caller that wants equality must compare the sizes as well.
bool ascii_iequal_prefix(std::string_view text, std::string_view key) {
  if (text.size() < key.size()) return false;
  for (std::size_t i = 0; i < key.size(); ++i) {
    unsigned char a = static_cast<unsigned char>(text[i]), b = static_cast<unsigned char>(key[i]);
    if (a >= 'a' && a <= 'z') a = static_cast<unsigned char>(a - 32);
    if (b >= 'a' && b <= 'z') b = static_cast<unsigned char>(b - 32);
    if (a != b) return false;
  }
  return true;
}

// When `t` (leading white space removed) is a key line: the key's index and the text after the
// colon.
std::optional<std::pair<std::size_t, std::string_view>> key_line(std::string_view t) {
  // The colon decides, not the word alone: "Names: x" passes the prefix test for NAME, but the
  // rest starts with "s" and is refused. "name : Piano" is accepted, since white space before the
  // colon is skipped, and yields " Piano" with its space for the caller to trim.
  for (std::size_t k = 0; k < kCreditKeys.size(); ++k) {
    if (!ascii_iequal_prefix(t, kCreditKeys[k])) continue;
    std::string_view rest = core::trim_start(t.substr(kCreditKeys[k].size()));
    if (rest.empty() || rest.front() != ':') continue;
    return std::make_pair(k, rest.substr(1));
  }
  return std::nullopt;
}

// With no newline, find gives npos and the whole text is taken. One carriage return is dropped, so
// files with Windows line ends give the same result.
std::string first_line(std::string_view text) {
  std::string_view line = text.substr(0, text.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  return std::string(line);
}

// Tests for emptiness only: a string of spaces counts as a value, which is why callers trim before
// they pass text in.
std::optional<std::string> non_empty(std::string_view text) {
  if (text.empty()) return std::nullopt;
  return std::string(text);
}

// The error_code overload keeps a missing or unreadable path from throwing; it simply counts as
// not a regular file. is_dir works the same way.
bool is_regular(const fs::path& p) {
  std::error_code ec;
  return fs::is_regular_file(p, ec);
}

bool is_dir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

// The folder's last component as UTF-8, or none when it is not valid UTF-8.
std::optional<std::string> utf8_name(const fs::path& p) {
  // File names on POSIX are raw bytes in no promised encoding. They are checked here because the
  // JSON library throws by default when it serialises invalid UTF-8, and one odd folder would then
  // fail a whole listing.
  std::string name = p.filename().native();
  if (!core::is_valid_utf8(name)) return std::nullopt;
  return name;
}

// Writes an explicit null instead of leaving the key out, so the objects of one kind all carry the
// same keys.
nlohmann::ordered_json opt(const std::optional<std::string>& v) {
  return v ? nlohmann::ordered_json(*v) : nlohmann::ordered_json(nullptr);
}

// ---- the built-in credits ----

struct BuiltinRow {
  // Tells build_row which folder and file ending to put around the row's relative field; it has no
  // part in the JSON.
  enum class Kind { Plain, Amp, Cab, Reverb };
  Kind kind;
  std::string_view name;
  std::string_view author;
  std::string_view description;  // empty: none
  std::string_view licence;      // empty: none
  std::string_view relative;     // Plain: the credit text path; else the asset id
};

// The title is more than a heading: section_slug derives the name of the section's note file from
// it, and credit_sections compares it with "DRUMS" and "LEGAL". Renaming a section therefore
// affects its note and footer too.
struct BuiltinSection {
  std::string_view title;
  std::vector<BuiltinRow> rows;
};

constexpr std::string_view kMaker = "Marrowby Audio";
// Used for the DRUMS section only when no NOTE could be read from that section's own text file.
constexpr std::string_view kDrumsFallbackNote =
    "All factory drum samples are original sound design by Marrowby Audio (electronic drums) or from the packs "
    "below (sampled acoustic drums).";
constexpr std::string_view kLegalFooter =
    "velmora free is free software under the GNU General Public License, version 3 or later, and comes with "
    "no warranty of any kind.";

using K = BuiltinRow::Kind;

// Built once, on the first call, and shared by reference afterwards. The rows hold string views
// into literals, which live as long as the program; a view of a temporary string would dangle
// here. Sections and rows reach the reply in the order written.
const std::vector<BuiltinSection>& builtin_sections() {
  static const std::vector<BuiltinSection> kSections = {
      {"DRUMS",
       {
           {K::Plain, "Fluid R3 GM SoundFont (drum kits)", "Frank Wen", "the General MIDI drum kits rendered into the acoustic drum instruments", "MIT", "drums/fluid-r3-gm.txt"},
           {K::Plain, "FluidSynth", "the FluidSynth developers", "the SoundFont synthesiser the drum samples were rendered with", "LGPL-2.1", "drums/fluidsynth.txt"},
       }},
      {"AMP MODELS",
       {
           {K::Amp, "Clean", kMaker, "a clean amplifier capture", "", "01_Clean"},
           {K::Amp, "Clean Vintage", kMaker, "a vintage clean amplifier capture", "", "02_Clean_Vintage"},
           {K::Amp, "Crunch Vintage", kMaker, "a vintage crunch amplifier capture", "", "03_Crunch_Vintage"},
           {K::Amp, "Crunch Brit", kMaker, "a British crunch amplifier capture", "", "04_Crunch_Brit"},
           {K::Amp, "Crunch US", kMaker, "an American crunch amplifier capture", "", "05_Crunch_US"},
           {K::Amp, "Rock 70s", kMaker, "a seventies rock amplifier capture", "", "06_Rock_70s"},
           {K::Amp, "Rock 80s", kMaker, "an eighties rock amplifier capture", "CC BY 4.0", "07_Rock_80s"},
           {K::Amp, "Rock 90s", kMaker, "a nineties rock amplifier capture", "CC BY 4.0", "08_Rock_90s"},
           {K::Amp, "Metal 80s", kMaker, "an eighties metal amplifier capture", "CC BY 4.0", "09_Metal_80s"},
           {K::Amp, "Metal 90s", kMaker, "a nineties metal amplifier capture", "CC BY 4.0", "10_Metal_90s"},
           {K::Amp, "Bass Stack", kMaker, "a bass amplifier stack capture", "CC BY 4.0", "11_Bass_Stack"},
           {K::Amp, "Bass Clean", kMaker, "a clean bass amplifier capture", "", "12_Bass_Clean"},
           {K::Amp, "Bass Crunch", kMaker, "a crunchy bass amplifier capture", "", "13_Bass_Crunch"},
       }},
      {"IMPULSE RESPONSES",
       {
           {K::Cab, "12inch", kMaker, "a single 12-inch speaker cabinet", "", "12inch"},
           {K::Cab, "4x12", kMaker, "a closed 4x12 cabinet", "", "4x12"},
           {K::Cab, "6inch", kMaker, "a small 6-inch speaker", "", "6inch"},
           {K::Cab, "8inch", kMaker, "an 8-inch practice cabinet", "", "8inch"},
           {K::Reverb, "Hall", kMaker, "a large concert hall", "", "01_Hall"},
           {K::Reverb, "Pop", kMaker, "a bright pop vocal room", "", "02_Pop"},
           {K::Reverb, "Nineties", kMaker, "a nineties digital reverb", "", "03_Nineties"},
           {K::Reverb, "Eighties", kMaker, "an eighties gated reverb", "", "04_Eighties"},
           {K::Reverb, "Plate", kMaker, "a plate reverb", "", "05_Plate"},
           {K::Reverb, "Trashy", kMaker, "a small trashy room", "", "06_Trashy"},
           {K::Reverb, "EDM", kMaker, "a long electronic-music reverb", "", "07_EDM"},
           {K::Reverb, "Spring", kMaker, "a sampled spring reverb", "CC BY 4.0", "08_Spring"},
       }},
      {"SYNTH ENGINE DSP",
       {
           {K::Plain, "Band-limited oscillators and modulation effects", kMaker, "the synthesiser's wavetable oscillators, chorus, flanger and phaser", "", "synth/dsp.txt"},
           {K::Plain, "Freeverb", "Jezar at Dreampoint", "the algorithmic reverb (public domain)", "", "synth/freeverb.txt"},
           {K::Plain, "Synth design", kMaker, "the subtractive synthesiser and its factory presets", "", "synth/design.txt"},
       }},
      {"FX PANEL DSP",
       {
           {K::Plain, "Neural amp model inference", kMaker, "LSTM and WaveNet amp models run in real time", "", "fx/nam.txt"},
           {K::Plain, "FFT convolution", kMaker, "partitioned convolution of cabinet and reverb impulses", "", "fx/convolution.txt"},
           {K::Plain, "RBJ Audio EQ Cookbook", "Robert Bristow-Johnson", "the biquad filter designs", "", "fx/rbj.txt"},
           {K::Plain, "ITU-R BS.1770", "International Telecommunication Union", "loudness measurement and K-weighting", "", "fx/bs1770.txt"},
           {K::Plain, "Compressors", kMaker, "the digital and vintage compressor models", "", "fx/comp.txt"},
           {K::Plain, "Overdrive", kMaker, "the transparent overdrive", "", "fx/overdrive.txt"},
           {K::Plain, "Multiband compressor", kMaker, "the three-band upward and downward compressor", "", "fx/ott.txt"},
           {K::Plain, "Saturator", kMaker, "the saturation stage", "", "fx/saturator.txt"},
           {K::Plain, "Limiter", kMaker, "the look-ahead output limiter", "", "fx/limiter.txt"},
           {K::Plain, "Effects panel design", kMaker, "the output effects panel", "", "fx/panel.txt"},
       }},
      {"FONTS",
       {
           {K::Plain, "ADLaM Display", "Mark Jamra, Neil Patel, Andrew Footit", "the display font of the interface", "OFL-1.1", "fonts/adlam-display.txt"},
           {K::Plain, "Bravura Text", "Steinberg Media Technologies", "music symbols in chord names", "OFL-1.1", "fonts/bravura-text.txt"},
           {K::Plain, "System sans-serif", "the operating system", "the fallback text font (not shipped)", "", "fonts/system.txt"},
       }},
      {"OTHER LIBRARIES & ALGORITHMS",
       {
           {K::Plain, "fmt", "Victor Zverovich and contributors", "", "MIT", "libs/fmt.txt"},
           {K::Plain, "expected", "Sy Brand", "", "CC0-1.0", "libs/expected.txt"},
           {K::Plain, "JSON for Modern C++", "Niels Lohmann", "", "MIT", "libs/nlohmann-json.txt"},
           {K::Plain, "ICU", "Unicode, Inc.", "", "Unicode-3.0", "libs/icu.txt"},
           {K::Plain, "libsndfile", "Erik de Castro Lopo and contributors", "", "LGPL-2.1", "libs/libsndfile.txt"},
           {K::Plain, "mpg123", "the mpg123 project", "", "LGPL-2.1", "libs/mpg123.txt"},
           {K::Plain, "SoX Resampler library", "Rob Sykes", "", "LGPL-2.1", "libs/soxr.txt"},
           {K::Plain, "Rubber Band Library", "Particular Programs Ltd", "pitch shifting of missing notes", "GPL-2.0-or-later", "libs/rubberband.txt"},
           {K::Plain, "FFTW", "Matteo Frigo and Steven G. Johnson", "", "GPL-2.0-or-later", "libs/fftw.txt"},
           {K::Plain, "RtAudio", "Gary P. Scavone", "", "MIT", "libs/rtaudio.txt"},
           {K::Plain, "RtMidi", "Gary P. Scavone", "", "MIT", "libs/rtmidi.txt"},
           {K::Plain, "libevdev", "the freedesktop.org project", "", "MIT", "libs/libevdev.txt"},
           {K::Plain, "GTK", "the GTK team", "", "LGPL-2.1", "libs/gtk.txt"},
           {K::Plain, "WebKitGTK", "the WebKitGTK team", "", "LGPL-2.1", "libs/webkitgtk.txt"},
           {K::Plain, "Boost.Beast", "Vinnie Falco", "", "BSL-1.0", "libs/boost-beast.txt"},
           {K::Plain, "libcurl", "Daniel Stenberg and contributors", "", "curl", "libs/curl.txt"},
           {K::Plain, "libsodium", "Frank Denis", "", "ISC", "libs/libsodium.txt"},
           {K::Plain, "Brotli", "Google", "", "MIT", "libs/brotli.txt"},
           {K::Plain, "zlib", "Jean-loup Gailly and Mark Adler", "", "Zlib", "libs/zlib.txt"},
           {K::Plain, "Preact", "Jason Miller and contributors", "", "MIT", "libs/preact.txt"},
           {K::Plain, "Preact Signals", "the Preact team", "", "MIT", "libs/preact-signals.txt"},
           {K::Plain, "esbuild", "Evan Wallace", "", "MIT", "libs/esbuild.txt"},
           {K::Plain, "xorshift64*", "Sebastiano Vigna", "pseudo-random choices of the voice engine", "", "libs/xorshift.txt"},
           {K::Plain, "YIN pitch detection", "Alain de Cheveigné and Hideki Kawahara", "note detection of sample analysis", "", "libs/yin.txt"},
           {K::Plain, "Minisign", "Frank Denis", "signature format of updates", "ISC", "libs/minisign.txt"},
       }},
      {"LEGAL", {{K::Plain, "End User Licence Agreement", kMaker, "", "", "eula.txt"}}},
  };
  return kSections;
}

// Joins a table row with its text file. The file can supply only the path and a better name;
// author, description and licence come from the table even when the file has such fields.
AssetCredit build_row(const std::optional<fs::path>& resource_root, const BuiltinRow& row) {
  std::string relative;
  switch (row.kind) {
    case K::Plain: relative = std::string(row.relative); break;
    // The asset id becomes a path below the licences folder: "01_Clean" gives "amps/01_Clean.txt",
    // and the cabinet "4x12" gives "ir/cab/4x12.txt".
    case K::Amp: relative = fmt::format("amps/{}.txt", row.relative); break;
    case K::Cab: relative = fmt::format("ir/cab/{}.txt", row.relative); break;
    case K::Reverb: relative = fmt::format("ir/rev/{}.txt", row.relative); break;
  }
  AssetCredit e = read_credit_entry(resource_root, std::string(row.name), std::string(row.author), relative);
  e.description = non_empty(row.description);
  e.licenceTag = non_empty(row.licence);
  return e;
}

}  // namespace

// Collects the text after the wanted key's colon and the lines that follow, up to the next line
// with a different key or the end of the text. Lines before the first key are ignored. The result
// is none when the key is absent or its value is blank, so callers cannot tell these two apart.
std::optional<std::string> parse_credit_text(std::string_view text, std::string_view key) {
  std::optional<std::vector<std::string_view>> pieces;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t end = text.find('\n', pos);
    // Stepping past the newline lets the loop end at once after a final one, so no extra empty
    // line is added.
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(pos, (end == std::string_view::npos ? text.size() : end) - pos);
    if (end != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
    pos = next;
    // Indentation is ignored only to recognise a key. An ordinary line is stored as it stands, so
    // inner lines of a value keep their indent.
    auto kl = key_line(core::trim_start(line));
    if (kl) {
      // A prefix match with equal length is equality without regard to ASCII case, so callers may
      // pass the key in either case.
      bool wanted = ascii_iequal_prefix(kCreditKeys[kl->first], key) && kCreditKeys[kl->first].size() == key.size();
      if (wanted) {
        // emplace discards what was gathered before, so a key repeated directly replaces its
        // value: "NAME: a", "NAME: b" gives "b". With another key between the two, the break below
        // has already ended the scan, and "a" stays.
        pieces.emplace();
        pieces->push_back(kl->second);
        continue;
      }
      if (pieces) break;
      continue;
    }
    if (pieces) pieces->push_back(line);
  }
  if (!pieces) return std::nullopt;
  std::string joined;
  for (std::size_t i = 0; i < pieces->size(); ++i) {
    if (i) joined += '\n';
    joined += (*pieces)[i];
  }
  // Leading hash marks are heading marks, not part of the value: "## Grand Piano" becomes "Grand
  // Piano", and a lone "#" becomes none. The second trim removes the space they leave behind. Only
  // the front of the whole value is treated; later lines keep their marks.
  std::string_view v = core::trim(joined);
  while (!v.empty() && v.front() == '#') v.remove_prefix(1);
  v = core::trim(v);
  return non_empty(v);
}

// The size cap and the UTF-8 check sit here so that every field taken from a credit text is
// already fit for JSON. A failed read and invalid text both come back as none.
std::optional<std::string> read_credit_text(const fs::path& file) {
  auto bytes = core::read_file_capped(file, kCreditTextMaxBytes);
  if (!bytes || !core::is_valid_utf8(*bytes)) return std::nullopt;
  return std::move(*bytes);
}

// Reads and parses the file anew for one field. A caller that needs several fields from one
// consistent reading should call read_credit_text once and parse its result, as credit_author
// does.
std::optional<std::string> read_credit_field(const fs::path& folder, std::string_view key) {
  auto text = read_credit_text(folder / kCreditFileName);
  if (!text) return std::nullopt;
  return parse_credit_text(*text, key);
}

// Splits "Grand piano (CC0)" into "Grand piano " and "CC0". The first part keeps its trailing
// space, so callers trim it. The closing bracket must be the last character apart from white
// space, otherwise there is no split.
std::optional<std::pair<std::string, std::string>> split_trailing_parenthetical(std::string_view text) {
  std::string_view t = core::trim_end(text);
  if (t.empty() || t.back() != ')') return std::nullopt;
  std::size_t open = t.rfind('(');
  if (open == std::string_view::npos) return std::nullopt;
  // The last character is a bracket after open, so the size is at least open + 2 and the
  // subtraction cannot wrap. For "Grand piano (CC0)", open is 12 and the size 17, which leaves 3
  // characters; "()" leaves 0.
  return std::make_pair(std::string(t.substr(0, open)), std::string(t.substr(open + 1, t.size() - open - 2)));
}

// Gives the first line only, without a closing remark that states a licence or an attribution, as
// those have fields of their own. "Soft pad (CC BY 4.0)" becomes "Soft pad", while "Soft pad
// (staccato)" stays whole. If nothing but the remark was there, the result is none.
std::optional<std::string> credit_description(const fs::path& folder) {
  auto value = read_credit_field(folder, "DESCRIPTION");
  if (!value) return std::nullopt;
  std::string line = first_line(*value);
  if (auto split = split_trailing_parenthetical(line)) {
    std::string inside = core::to_lower(core::trim(split->second));
    // These are sought anywhere in the lowercased remark, which lets "licen" cover licence,
    // license and licensed. New entries must be in lower case to match at all.
    static constexpr std::array<std::string_view, 10> kLicenceWords = {
        "by", "wtfpl", "public domain", "pd", "mit", "gpl", "licen", "free for", "no resale", "proprietary"};
    // "cc" counts only at the start of the remark, because ordinary musical words such as
    // "staccato" contain it.
    bool licence = inside.starts_with("cc") ||
                   std::any_of(kLicenceWords.begin(), kLicenceWords.end(),
                               [&](std::string_view w) { return inside.find(w) != std::string::npos; });
    if (licence) line = std::string(core::trim_end(split->first));
  }
  return non_empty(core::trim(line));
}

// Prefers the AUTHOR field and otherwise looks for " by " in the first line of DESCRIPTION. An
// AUTHOR key with nothing after it parses as none, so the description still gets its turn.
std::optional<std::string> credit_author(const fs::path& folder) {
  auto text = read_credit_text(folder / kCreditFileName);
  if (!text) return std::nullopt;
  if (auto author = parse_credit_text(*text, "AUTHOR")) {
    std::string_view rest = *author;
    // Returns the first line that is not blank. Once AUTHOR has a value this loop settles the
    // answer either way, and the description is not consulted.
    while (true) {
      std::size_t end = rest.find('\n');
      std::string_view line = core::trim(rest.substr(0, end));
      if (!line.empty()) return std::string(line);
      if (end == std::string_view::npos) return std::nullopt;
      rest = rest.substr(end + 1);
    }
  }
  auto description = parse_credit_text(*text, "DESCRIPTION");
  if (!description) return std::nullopt;
  std::string line = first_line(*description);
  // A trailing remark is set aside before the search, so that "(CC BY 4.0)" or "(recorded by a
  // friend)" never yields a fragment of the remark as the author.
  if (auto split = split_trailing_parenthetical(line)) line = split->first;
  // ASCII lowering keeps the byte count, so the position found in the lowered copy is valid in the
  // original, whose capitals are kept. The 4 is the length of " by ": "Upright piano By Some
  // Studio (CC BY 4.0)" loses its remark above and gives "Some Studio" here.
  std::size_t by = core::to_ascii_lower(line).find(" by ");
  if (by == std::string::npos) return std::nullopt;
  return non_empty(core::trim(line.substr(by + 4)));
}

// Brings the spellings of a CC BY licence into one form and gives none for other licences. For
// "cc-by-nc-sa 4.0 International" the tag starts as "CC BY", the letters add "-NC-SA", the number
// adds " 4.0", and the rest is ignored. A plain "CC0" has no tag.
std::optional<std::string> credit_licence_tag(const fs::path& folder) {
  auto value = read_credit_field(folder, "LICENSE");
  if (!value) return std::nullopt;
  std::string s(core::trim(first_line(*value)));
  if (s.size() <= 4) return std::nullopt;
  std::string lower = core::to_ascii_lower(s);
  if (!lower.starts_with("cc by") && !lower.starts_with("cc-by")) return std::nullopt;
  std::string tag = "CC BY";
  // Both accepted prefixes are 5 bytes long and lowering did not change the length, so this cut is
  // at most at the end of the text and cannot throw.
  std::string_view rest = std::string_view(s).substr(5);
  if (!rest.empty() && rest.front() == '-') {
    std::size_t i = 1;
    while (i < rest.size() && (std::isalpha(static_cast<unsigned char>(rest[i])) || rest[i] == '-')) ++i;
    tag += '-';
    for (char c : rest.substr(1, i - 1)) tag += static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    rest = rest.substr(i);
  }
  rest = core::trim_start(rest);
  if (!rest.empty() && (std::isdigit(static_cast<unsigned char>(rest.front())) || rest.front() == '.')) {
    std::size_t i = 0;
    while (i < rest.size() && (std::isdigit(static_cast<unsigned char>(rest[i])) || rest[i] == '.')) ++i;
    // The scan takes dots along with digits, so a full stop that ends a sentence is caught too:
    // "4.0." is cut back to "4.0". If only dots were found, no version is added.
    std::string_view version = rest.substr(0, i);
    while (!version.empty() && version.back() == '.') version.remove_suffix(1);
    if (!version.empty()) tag += " " + std::string(version);
  }
  return tag;
}

// Direct subfolders only, including links to folders, since is_directory follows them. A folder
// that is missing or cannot be opened gives an empty list, and an error partway keeps what was
// found so far.
std::vector<fs::path> list_subfolders(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec) return out;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    // A separate error code per entry: one that cannot be examined is skipped without being taken
    // for a failure of the walk itself.
    std::error_code sec;
    if (fs::is_directory(it->path(), sec) && !sec) out.push_back(it->path());
  }
  // Directory iteration has no specified order. Sorting makes the replies repeatable, and also
  // settles which of two equal entries in shared_credits comes last and wins.
  std::stable_sort(out.begin(), out.end(), [](const fs::path& a, const fs::path& b) { return core::compare_paths(a, b) < 0; });
  return out;
}

// Prefers the first line of the NAME field and otherwise makes a readable name from the folder:
// "_upright-piano_v2" becomes "upright piano v2".
SharedCredit shared_credit_entry(std::string category, const fs::path& folder) {
  SharedCredit c;
  c.category = std::move(category);
  std::optional<std::string> name;
  if (auto v = read_credit_field(folder, "NAME")) name = non_empty(core::trim(first_line(*v)));
  if (!name) {
    std::string n = utf8_name(folder).value_or("");
    // Removes all leading underscores before the rest turn into spaces, or the name would start
    // with blanks. A name made of underscores alone is erased whole and stays empty.
    n.erase(0, n.find_first_not_of('_') == std::string::npos ? n.size() : n.find_first_not_of('_'));
    std::replace(n.begin(), n.end(), '-', ' ');
    std::replace(n.begin(), n.end(), '_', ' ');
    name = n;
  }
  c.name = *name;
  c.description = credit_description(folder);
  c.author = credit_author(folder);
  c.licenceTag = credit_licence_tag(folder);
  c.creditPath = path_text(folder / kCreditFileName);
  return c;
}

// Gives the path only when the file exists, so a null creditPath tells the front end that there is
// nothing to open. The relative path uses "/" and starts below the licences folder.
std::optional<std::string> credit_text_path(const std::optional<fs::path>& resource_root, std::string_view relative) {
  if (!resource_root) return std::nullopt;
  fs::path p = *resource_root / kLicencesFolder;
  std::size_t pos = 0;
  while (pos <= relative.size()) {
    std::size_t end = relative.find('/', pos);
    if (end == std::string_view::npos) end = relative.size();
    // Empty pieces are dropped, so a doubled or leading slash has no effect. Appending a path with
    // a leading slash directly would replace the root instead of extending it.
    if (end > pos) p /= std::string(relative.substr(pos, end - pos));
    pos = end + 1;
  }
  if (!is_regular(p)) return std::nullopt;
  return path_text(p);
}

// The given name is the fallback: it is replaced only when the text exists and its NAME has a
// first line that is not blank. Description and licence are left unset for the caller to fill, as
// build_row does.
AssetCredit read_credit_entry(const std::optional<fs::path>& resource_root, std::string name, std::string author,
                              std::string_view relative) {
  AssetCredit e;
  e.creditPath = credit_text_path(resource_root, relative);
  e.name = std::move(name);
  if (e.creditPath) {
    if (auto text = read_credit_text(fs::path(*e.creditPath))) {
      if (auto n = parse_credit_text(*text, "NAME")) {
        if (auto line = non_empty(core::trim(first_line(*n)))) e.name = *line;
      }
    }
  }
  e.author = std::move(author);
  return e;
}

// Turns a section title into a file name of lower-case letters, digits and single hyphens. "OTHER
// LIBRARIES & ALGORITHMS" becomes "other-libraries-and-algorithms"; the spaces around the expanded
// "and" fall together with those already there.
std::string section_slug(std::string_view title) {
  std::string lower = core::to_ascii_lower(title);
  std::string expanded;
  for (char c : lower) {
    if (c == '&') expanded += " and ";
    else expanded += c;
  }
  std::string slug;
  for (char c : expanded) {
    bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    char out = alnum ? c : '-';
    // Skips a hyphen at the start or after another one. This is what collapses runs, so only a
    // single hyphen can remain at the end for the loop below.
    if (out == '-' && (slug.empty() || slug.back() == '-')) {
      if (slug.empty()) continue;
      continue;
    }
    slug += out;
  }
  while (!slug.empty() && slug.back() == '-') slug.pop_back();
  return slug;
}

// The section list does not depend on the disk. Without a resource root the table's entries are
// still returned, with no credit paths, and DRUMS still has its fallback note.
std::vector<CreditSection> credit_sections(const std::optional<fs::path>& resource_root) {
  std::vector<CreditSection> out;
  for (const auto& s : builtin_sections()) {
    CreditSection section;
    section.title = std::string(s.title);
    for (const auto& row : s.rows) section.entries.push_back(build_row(resource_root, row));
    // DRUMS, for example, looks for "_sections/drums.txt" below the licences folder. Only that
    // file's NOTE field is used.
    if (auto note_path = credit_text_path(resource_root, "_sections/" + section_slug(s.title) + ".txt")) {
      if (auto text = read_credit_text(fs::path(*note_path))) section.note = parse_credit_text(*text, "NOTE");
    }
    if (!section.note && s.title == "DRUMS") section.note = std::string(kDrumsFallbackNote);
    if (s.title == "LEGAL") section.footer = std::string(kLegalFooter);
    out.push_back(std::move(section));
  }
  return out;
}

// Gathers folders whose name starts with an underscore and that hold a credit file. Under "chords"
// they are looked for inside each category; under "bass" and "melody" both directly and one level
// down, with the role as category in either case. Folders with a leading underscore are not
// searched any deeper.
std::vector<SharedCredit> shared_credits(const std::vector<fs::path>& roots) {
  std::vector<SharedCredit> out;
  auto add = [&](const std::string& category, const fs::path& folder) {
    auto name = utf8_name(folder);
    if (!name || !name->starts_with("_")) return;
    if (!is_regular(folder / kCreditFileName)) return;
    SharedCredit c = shared_credit_entry(category, folder);
    // Category and displayed name identify an entry, not its folder. If two roots both offer
    // "Grand" under "keys", the one from the later root replaces the earlier and moves to the end
    // of the list. The order of roots passed in therefore decides which wins.
    std::erase_if(out, [&](const SharedCredit& e) { return e.category == c.category && e.name == c.name; });
    out.push_back(std::move(c));
  };
  for (const auto& root : roots) {
    for (const auto& category : list_subfolders(root / "chords")) {
      auto cname = utf8_name(category);
      if (!cname || cname->starts_with("_")) continue;
      for (const auto& shared : list_subfolders(category)) add(*cname, shared);
    }
    for (std::string_view role : {"bass", "melody"}) {
      const fs::path role_dir = root / std::string(role);
      auto subs = list_subfolders(role_dir);
      for (const auto& shared : subs) add(std::string(role), shared);
      for (const auto& sub : subs) {
        auto sname = utf8_name(sub);
        if (!sname || sname->starts_with("_")) continue;
        for (const auto& shared : list_subfolders(sub)) add(std::string(role), shared);
      }
    }
  }
  return out;
}

// Finds the folder whose credit file speaks for an instrument. Its own file comes first; only the
// part folders named here may borrow from their parent, so "Piano/hi" can use the file in "Piano"
// while "Piano/soft" cannot. The names are compared with case, and the search goes up one level at
// most.
std::optional<fs::path> instrument_credit_folder(const fs::path& instrument_folder) {
  if (is_regular(instrument_folder / kCreditFileName)) return instrument_folder;
  static constexpr std::array<std::string_view, 6> kPartFolders = {"A", "B", "S", "T", "hi", "lo"};
  const std::string name = instrument_folder.filename().native();
  if (std::find(kPartFolders.begin(), kPartFolders.end(), name) == kPartFolders.end()) return std::nullopt;
  const fs::path parent = instrument_folder.parent_path();
  if (is_regular(parent / kCreditFileName)) return parent;
  return std::nullopt;
}

// ordered_json keeps insertion order, so the sequence of these assignments is the key order in the
// reply. The same holds for the two overloads below.
nlohmann::ordered_json to_json(const SharedCredit& c) {
  nlohmann::ordered_json j;
  j["category"] = c.category;
  j["name"] = c.name;
  j["description"] = opt(c.description);
  j["author"] = opt(c.author);
  j["licenceTag"] = opt(c.licenceTag);
  j["creditPath"] = c.creditPath;
  return j;
}

nlohmann::ordered_json to_json(const AssetCredit& c) {
  nlohmann::ordered_json j;
  j["name"] = c.name;
  j["description"] = opt(c.description);
  j["author"] = c.author;
  j["licenceTag"] = opt(c.licenceTag);
  j["creditPath"] = opt(c.creditPath);
  return j;
}

nlohmann::ordered_json to_json(const CreditSection& s) {
  nlohmann::ordered_json j;
  j["title"] = s.title;
  j["note"] = opt(s.note);
  auto entries = nlohmann::ordered_json::array();
  for (const auto& e : s.entries) entries.push_back(to_json(e));
  j["entries"] = std::move(entries);
  j["footer"] = opt(s.footer);
  return j;
}

// ---- commands ----
namespace {

using platform::shell::InvokeMessage;

// The library roots: the main root when it resolves, then the second location when set.
std::vector<fs::path> library_roots(const AppState& state) {
  // The order matters to shared_credits, where a later root overrides an earlier one. The callback
  // for the second location may be unset and is tested before the call.
  std::vector<fs::path> roots;
  if (auto root = state.find_audio_dir()) roots.push_back(*root);
  if (state.services.second_location) {
    if (auto second = state.services.second_location()) roots.push_back(*second);
  }
  return roots;
}

void list_credit_sections(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& s : credit_sections((*state)->services.resource_root)) out.push_back(to_json(s));
  answer_ordered(m.responder, out);
}

void list_shared_credits(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto out = nlohmann::ordered_json::array();
  for (const auto& c : shared_credits(library_roots(**state))) out.push_back(to_json(c));
  answer_ordered(m.responder, out);
}

// Passes the two roots in separate slots instead of using library_roots. In that list a second
// location would move to first place when the main root is missing, and could no longer be told
// apart.
std::vector<sample_loader::library_entry::InstrumentEntry> instruments_of(const AppState& state) {
  std::optional<fs::path> main;
  if (auto root = state.find_audio_dir()) main = *root;
  std::optional<fs::path> second = state.services.second_location ? state.services.second_location() : std::nullopt;
  return sample_loader::library_entry::list_library_instruments(main, second);
}

// Answers one object per instrument whose tone code resolves to a folder; the others are left out.
// An instrument without a credit file is still listed, with nulls, so the front end can tell it
// from an unknown one.
void list_instrument_credits(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  std::vector<std::pair<std::uint16_t, fs::path>> folders;
  for (const auto& entry : instruments_of(**state)) {
    if (auto folder = sample_loader::audio_library::tone_code_folder_path(entry.tone, (*state)->services.audio_dirs))
      folders.emplace_back(entry.tone, *folder);
  }
  // The "solfege" folder is added by hand under tone code 5, after the listed instruments, and
  // only if it exists in the main root.
  if (auto root = (*state)->find_audio_dir(); root && is_dir(*root / "solfege")) folders.emplace_back(5, *root / "solfege");
  auto out = nlohmann::ordered_json::array();
  for (const auto& [code, folder] : folders) {
    nlohmann::ordered_json j;
    j["tone"] = code;
    if (auto credit = instrument_credit_folder(folder)) {
      j["description"] = opt(credit_description(*credit));
      j["author"] = opt(credit_author(*credit));
      j["licenceTag"] = opt(credit_licence_tag(*credit));
      j["creditPath"] = path_text(*credit / kCreditFileName);
    } else {
      j["description"] = nullptr;
      j["author"] = nullptr;
      j["licenceTag"] = nullptr;
      j["creditPath"] = nullptr;
    }
    out.push_back(std::move(j));
  }
  answer_ordered(m.responder, out);
}

void list_instruments(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto out = nlohmann::ordered_json::array();
  for (auto& entry : instruments_of(**state)) {
    nlohmann::ordered_json j;
    j["tone"] = entry.tone;
    j["category"] = entry.category;
    // The sidecar passes through as parsed (its own keys sorted).
    j["sidecar"] = nlohmann::ordered_json::parse(entry.sidecar.dump());
    out.push_back(std::move(j));
  }
  answer_ordered(m.responder, out);
}

// Expects a path that is already canonical and makes the root canonical too, so links on either
// side do not spoil the comparison. A root that cannot be resolved contains nothing.
bool inside(const fs::path& canonical_file, const fs::path& root) {
  std::error_code ec;
  fs::path r = fs::canonical(root, ec);
  if (ec) return false;
  auto fi = canonical_file.begin();
  // Compares whole components, not characters: "/lib/audio2/x.txt" is not inside "/lib/audio",
  // although the text begins the same. The final test also refuses the root itself, as at least
  // one component must remain.
  for (auto ri = r.begin(); ri != r.end(); ++ri, ++fi) {
    if (fi == canonical_file.end() || *fi != *ri) return false;
  }
  return fi != canonical_file.end();
}

// Opens a file in the desktop's own program, so the path from the front end has to pass several
// checks first. The refusals share one message and do not say which check failed; only a failure
// to open has its own.
void open_credit_file(InvokeMessage& m, const CommandContext& ctx) {
  auto state = managed<AppState>(m, ctx);
  if (!state) return m.responder.reject(state.error());
  auto path = arg<std::string>(m, "path");
  if (!path) return m.responder.reject(path.error());
  const std::string refused = fmt::format("not a credit file: {}", *path);
  const fs::path p(*path);
  std::error_code ec;
  if (!fs::is_regular_file(p, ec) || p.filename() == "..") return m.responder.reject(refused);
  const std::string name = p.filename().native();
  // The name needs a stem and the ending "txt" in either case: "A.TXT" passes, while "txt" without
  // a dot and the bare name ".txt" do not.
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || core::to_ascii_lower(name.substr(dot + 1)) != "txt")
    return m.responder.reject(refused);
  // Resolves links and ".." parts, so the folder checks below judge where the file really lies and
  // not how the path was spelled. A link in the library that leads outside it is refused.
  fs::path canonical = fs::canonical(p, ec);
  if (ec) return m.responder.reject(refused);
  // Library folders offer only their credit files; the licences folder holds nothing else.
  bool accepted = false;
  for (const auto& root : library_roots(**state)) {
    // The file name is lowered before the comparison, so kCreditFileName must itself be in lower
    // case for any library file to be accepted.
    if (inside(canonical, root) && core::to_ascii_lower(canonical.filename().native()) == kCreditFileName) accepted = true;
  }
  if (auto res = (*state)->services.resource_root; res && inside(canonical, *res / kLicencesFolder)) accepted = true;
  if (!accepted) return m.responder.reject(refused);
  // Opens the canonical path, the one that was checked, and not the text the caller sent.
  if (auto r = platform::desktop::open_file(canonical); !r)
    return m.responder.reject(fmt::format("could not open credit file: {}", r.error()));
  m.responder.resolve_json("null");
}

}  // namespace

// The strings are the names the front end calls, so renaming one breaks its callers. The handlers
// are local to this unit and reachable only through the table.
void install_credit_commands(CommandTable& table) {
  table.set("list_credit_sections", list_credit_sections);
  table.set("list_shared_credits", list_shared_credits);
  table.set("list_instrument_credits", list_instrument_credits);
  table.set("list_instruments", list_instruments);
  table.set("open_credit_file", open_credit_file);
}

}  // namespace velmora::commands
