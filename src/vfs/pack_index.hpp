#pragma once
// The checks `pack_open` runs on the bytes it reads, usable over bytes already in memory (the
// fuzz target feeds them directly). Internal to vfs.
#include <cstdint>
#include <string>
#include <string_view>

#include "core/result.hpp"
#include "vfs/pack.hpp"

namespace velmora::vfs {

/// Checks the 16-byte header of a pack of `file_size` bytes; returns the index length.
/// `shown` is the pack's path in quoted form, for the messages.
core::Result<std::uint64_t> check_pack_header(std::string_view header, std::uint64_t file_size, const std::string& shown);

/// Parses the index text and checks it rule by rule, filling `pack.members` and `pack.member_dirs`.
core::Result<void> check_pack_index(std::string_view index_text, std::uint64_t file_size, const std::string& shown,
                                    PackFile& pack);

}  // namespace velmora::vfs
