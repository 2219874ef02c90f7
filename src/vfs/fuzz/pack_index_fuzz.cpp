// Fuzz target: the pack header and index checks over arbitrary pack file bytes, then every
// accepted member span is read back from the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vfs/pack.hpp"
#include "vfs/pack_index.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::vfs;
  const std::string_view file(reinterpret_cast<const char*>(data), size);
  const std::string shown = "\"fuzz.velmora\"";
  auto index_len = check_pack_header(file, file.size(), shown);
  if (!index_len) return 0;
  PackFile pack;
  pack.size = file.size();
  if (!check_pack_index(file.substr(kPackHeaderSize, *index_len), file.size(), shown, pack)) return 0;
  for (const auto& [path, span] : pack.members) {
    if (!is_canonical_member_path(path) || span.offset + span.length > file.size()) std::abort();
    for (const auto& dir : member_dir_prefixes(path)) {
      if (pack.member_dirs.count(dir) == 0) std::abort();
    }
    volatile char sink = 0;
    for (char c : file.substr(span.offset, span.length)) sink = sink ^ c;
  }
  return 0;
}
