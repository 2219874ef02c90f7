/*
 * Checks the meminfo parser against literal texts, then the file reader against a missing file, a
 * small written file and the machine's own report. The table covers unit conversion, the fallback
 * sum, saturation and the inputs that must give no result. The reader's cases show that failure
 * comes back as zeros, not as an empty optional.
 */
#include "platform/memory_status.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <string>

#include <unistd.h>

namespace velmora::platform {
namespace {

constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();

TEST(MemoryStatus, ParsesMeminfoTexts) {
  struct Case {
    const char* name;
    std::string text;
    std::optional<MemoryStatus> want;
  };
  // The fallback row expects (1 + 2 + 3) * 1024 = 6144 available against a total of 4096, so the
  // parser must not clamp available to total. In the saturation row the total is too big for 64
  // bits before scaling, while 18014398509481984 is 2^54 and passes the limit by one only once
  // multiplied by 1024.
  const Case cases[] = {
      {"typical", "MemTotal:       16318020 kB\nMemFree:         1000000 kB\nMemAvailable:    8000000 kB\n",
       MemoryStatus{16318020ull * 1024, 8000000ull * 1024}},
      {"old kernel without MemAvailable", "MemTotal: 4 kB\nMemFree: 1 kB\nBuffers: 2 kB\nCached: 3 kB\n",
       MemoryStatus{4096, 6 * 1024}},
      {"no final line feed", "MemAvailable: 2 kB\nMemTotal: 3 kB", MemoryStatus{3072, 2048}},
      {"overflowing figures saturate", "MemTotal: 99999999999999999999999 kB\nMemAvailable: 18014398509481984 kB\n",
       MemoryStatus{kMax, kMax}},
      {"missing total", "MemFree: 1 kB\nMemAvailable: 1 kB\n", std::nullopt},
      {"missing every available figure", "MemTotal: 1 kB\n", std::nullopt},
      {"garbage value", "MemTotal: lots\nMemAvailable: 1 kB\n", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_meminfo(c.text), c.want) << c.name;
  }
}

TEST(MemoryStatus, ReadsTheFileAndGivesZerosWhenItCannot) {
  EXPECT_EQ(read_memory_status("/nonexistent/velmora/meminfo"), MemoryStatus{});

  // The process id in the name keeps test programs running at the same time from sharing the file.
  auto path = std::filesystem::temp_directory_path() /
              ("velmora_meminfo_" + std::to_string(::getpid()));
  {
    // The inner block closes the stream, which flushes the text to disk before it is read back.
    std::ofstream out(path);
    out << "MemTotal: 10 kB\nMemAvailable: 5 kB\n";
  }
  EXPECT_EQ(read_memory_status(path), (MemoryStatus{10240, 5120}));
  std::filesystem::remove(path);

  MemoryStatus real = read_memory_status();
  EXPECT_GT(real.total_bytes, 0u);
  EXPECT_LE(real.available_bytes, real.total_bytes);
}

}  // namespace
}  // namespace velmora::platform
