#pragma once
// Keep-points mode: measures the loops a folder's samples.json already holds and writes their
// per-pass decay, low-pass and dips, leaving the loop points themselves as they are.
//
// The measurement reads samples.json without the folder's lock, which it takes only to read the
// file again and write the results into it: the program and the other tool can write the folder
// while its samples are measured. A sample whose loop points changed meanwhile keeps the new
// points and gets no results measured at the old ones.
#include <filesystem>
#include <functional>
#include <string_view>

namespace velmora::tools::cyclescout {

/// `measured`, when set, is called after each sample's measurement (with its stem), before the
/// results are written.
void measure_kept_points(const std::filesystem::path& folder, std::string_view label, bool dry_run,
                         const std::function<void(std::string_view stem)>& measured = {});

}  // namespace velmora::tools::cyclescout
