// Fuzz target: the external sample map reader over arbitrary text; an accepted map must sort into
// the three lists and write back to a text that reads as the same object.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "vfs/filemap.hpp"
#include "vfs/path_map.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace velmora::vfs;
  auto file = parse_filemap_text(std::string_view(reinterpret_cast<const char*>(data), size));
  if (file.status != FilemapFile::Status::Ok) return 0;
  const FilemapParse parse = parse_filemap(file.object);
  std::size_t counted = 0;
  for (const auto& [name, value] : file.object.items()) {
    if (!name.starts_with('_')) ++counted;
  }
  if (parse.entry_count() != counted) std::abort();
  auto again = parse_filemap_text(filemap_text(file.object));
  if (again.status != FilemapFile::Status::Ok || again.object != file.object) std::abort();
  (void)mapped_filemap_entries(file.object, parse.missing, {{"/old", "/new"}, {"C:\\Old", "D:\\New"}});
  return 0;
}
