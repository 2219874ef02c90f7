/*
 * Reads total and available memory from text in the /proc/meminfo format. The reader loads a
 * bounded amount of the file and passes it to the parser, which works on text alone and can be
 * used without a file. Figures become bytes, and sums or products that would overflow stick at the
 * 64-bit maximum.
 */
#include "platform/memory_status.hpp"

#include <charconv>
#include <fstream>
#include <iterator>
#include <limits>
#include <string>

namespace velmora::platform {
namespace {

constexpr std::uint64_t kMaxU64 = std::numeric_limits<std::uint64_t>::max();
// /proc/meminfo is a few kB; anything far larger is not the file we expect.
constexpr std::size_t kMaxMeminfoBytes = 256 * 1024;

// Comparing against the room left above `a` detects overflow before the addition could wrap.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) { return b > kMaxU64 - a ? kMaxU64 : a + b; }

// "   123456 kB" -> bytes. None when no number is there.
std::optional<std::uint64_t> parse_kib(std::string_view value) {
  std::size_t i = 0;
  while (i < value.size() && (value[i] == ' ' || value[i] == '\t')) ++i;
  std::uint64_t kib = 0;
  auto [end, ec] = std::from_chars(value.data() + i, value.data() + value.size(), kib);
  // Digits were present but too large for 64 bits, so the value saturates instead of counting as
  // absent.
  if (ec == std::errc::result_out_of_range) return kMaxU64;
  if (ec != std::errc{} || end == value.data() + i) return std::nullopt;
  std::string_view unit(end, static_cast<std::size_t>(value.data() + value.size() - end));
  while (!unit.empty() && (unit.front() == ' ' || unit.front() == '\t')) unit.remove_prefix(1);
  // Every memory figure of the file is in kB; a bare number is taken as bytes.
  if (unit.empty()) return kib;
  if (unit.rfind("kB", 0) != 0) return std::nullopt;
  // Tests before multiplying; 16 kB gives 16384.
  return kib > kMaxU64 / 1024 ? kMaxU64 : kib * 1024;
}

}  // namespace

std::optional<MemoryStatus> parse_meminfo(std::string_view text) {
  std::optional<std::uint64_t> total, available, free, buffers, cached;
  while (!text.empty()) {
    std::size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
    std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    // The whole key is compared, so "SwapCached" is not taken for "Cached".
    std::string_view key = line.substr(0, colon);
    std::optional<std::uint64_t>* slot = nullptr;
    if (key == "MemTotal") slot = &total;
    else if (key == "MemAvailable") slot = &available;
    else if (key == "MemFree") slot = &free;
    else if (key == "Buffers") slot = &buffers;
    else if (key == "Cached") slot = &cached;
    // The first readable value for a key wins; a line that fails to parse leaves the slot open for
    // a later one.
    if (slot != nullptr && !slot->has_value()) *slot = parse_kib(line.substr(colon + 1));
  }
  if (!total) return std::nullopt;
  if (!available) {
    if (!free) return std::nullopt;
    // Estimates the figure when MemAvailable is absent: free 100, buffers 20 and cached 300 give
    // 420. Missing buffers or cached count as zero, but free is required.
    available = saturating_add(saturating_add(*free, buffers.value_or(0)), cached.value_or(0));
  }
  return MemoryStatus{*total, *available};
}

MemoryStatus read_memory_status(const std::filesystem::path& meminfo) {
  std::ifstream in(meminfo, std::ios::binary);
  if (!in) return {};
  std::string text;
  char buf[4096];
  while (in && text.size() < kMaxMeminfoBytes) {
    in.read(buf, sizeof buf);
    // The last read is usually short, so only the bytes actually read are appended.
    text.append(buf, static_cast<std::size_t>(in.gcount()));
  }
  return parse_meminfo(text).value_or(MemoryStatus{});
}

}  // namespace velmora::platform
