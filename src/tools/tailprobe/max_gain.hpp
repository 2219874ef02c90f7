#pragma once
// The folder gain "maxGain" in instrument.json: the decibels that bring the loudest sample of the
// folder to full scale, rounded to 0.1 dB. The file is edited line by line so that everything else
// in it stays as written; the edit is checked by parsing the result, and when there is no key line
// to edit (a file on one compact line) or the line edit would break the document or put the key
// elsewhere, the parsed document is edited instead. The edit holds the folder's lock.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace velmora::tools::tailprobe {

/// round(-20 log10(peak) * 10) / 10 in 32-bit floats.
float max_gain_for_peak(float peak);

/// "6", "-1", "10.5": a whole value as an integer, otherwise the shortest float text.
std::string max_gain_value_text(float gain);

enum class GainEdit { None, Replace, AfterGain, AfterBehavior };

struct LineEdit {
  GainEdit kind = GainEdit::None;
  std::string text;
};

/// The line edit of an instrument.json text: replace every "maxGain" key line, else insert after the
/// first "gain" key line, else after the first "behavior" key line, else nothing.
LineEdit edit_max_gain_lines(std::string_view text, std::string_view value);

/// The new instrument.json text, or none when nothing is to change or the file cannot take the key
/// (`problem` then says why when there is something to report).
std::optional<std::string> max_gain_new_text(std::string_view text, float gain, std::string& problem);

/// Edits folder/instrument.json (dry run: prints what it would write). A missing or non-UTF-8
/// instrument.json, a peak of 0 or less and a non-finite peak change nothing.
void write_max_gain(const std::filesystem::path& folder, float peak, bool dry_run);

}  // namespace velmora::tools::tailprobe
