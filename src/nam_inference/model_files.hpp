#pragma once
// Amp model files: the JSON model format (`.nam`) and the compact binary format (`.namb`), read
// into NamModelData and built into a running network by the dispatcher.
//
// Loading keeps no state between calls and may run on any thread except the audio thread (it
// reads files and allocates). Every failure is one line of text.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "nam_inference/model_data.hpp"
#include "nam_inference/nam_model.hpp"

namespace velmora::nam_inference {

/// Model files larger than this are refused before they are read.
inline constexpr std::uint64_t kMaxModelFileBytes = std::uint64_t{32} * 1024 * 1024;
/// Size of the `.namb` header.
inline constexpr std::size_t kNambHeaderBytes = 80;

/// The extension that selects the reader: the text after the last dot of the last path
/// component, unless that dot is the component's first character or there is none; no extension,
/// a non-UTF-8 one and a path whose last component is ".." all give "nam". "amp." gives "".
std::string model_extension(const std::filesystem::path& path);

/// Reads a `.namb` file's bytes (header checks, CRC-32 of the weight data, the fixed Standard
/// WaveNet configuration).
core::Result<NamModelData> read_namb(std::string_view bytes);

/// Reads a JSON model document (UTF-8 check, then the typed reader).
core::Result<NamModelData> read_nam_json(std::string_view bytes);

/// "namb" in any letter case reads `bytes` as binary, anything else as JSON; the result goes to
/// `build_nam_model` and its result is returned unchanged.
core::Result<NamModelPtr> load_nam_from_bytes(std::string_view extension, std::string_view bytes);

/// Reads the file (a regular file of at most kMaxModelFileBytes; otherwise, or when it cannot be
/// read, the system's error text) and calls load_nam_from_bytes with its extension.
core::Result<NamModelPtr> load_nam_model(const std::filesystem::path& path);

/// Reads the file as load_nam_model does, into the parsed record only (no network is built).
core::Result<NamModelData> read_nam_model_data(const std::filesystem::path& path);

}  // namespace velmora::nam_inference
