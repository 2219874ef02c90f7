#include "sample_loader/loading/sample_memory.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace velmora::sample_loader::loading {
namespace {

constexpr std::size_t kFrames = 96000;  // 375 KiB per channel: from the regions

// Buffers of a freed load are handed out again from the same pages, the frames of live buffers
// never overlap and survive other buffers being freed, and small buffers stay on the heap.
TEST(SampleMemory, FreedRegionsAreReusedAndLiveFramesStayIntact) {
  const auto before = sample_memory_stats();
  std::vector<FrameBuffer> load;
  for (int i = 0; i < 200; ++i) {  // about 75 MiB: several regions
    FrameBuffer b;
    b.resize(kFrames);
    for (std::size_t f = 0; f < kFrames; f += 997) b[f] = static_cast<float>(i);
    b.back() = static_cast<float>(i);
    load.push_back(std::move(b));
  }
  const auto loaded = sample_memory_stats();
  EXPECT_EQ(loaded.live_buffers, before.live_buffers + 200);
  EXPECT_GT(loaded.regions, before.regions);
  // Every buffer still holds its own frames.
  for (int i = 0; i < 200; ++i) {
    for (std::size_t f = 0; f < kFrames; f += 997) ASSERT_EQ(load[i][f], static_cast<float>(i));
    ASSERT_EQ(load[i].back(), static_cast<float>(i));
  }
  // Freeing every other buffer leaves the rest as they were.
  for (int i = 0; i < 200; i += 2) load[i] = FrameBuffer{};
  for (int i = 1; i < 200; i += 2) ASSERT_EQ(load[i].back(), static_cast<float>(i));
  load.clear();
  const auto freed = sample_memory_stats();
  EXPECT_EQ(freed.live_buffers, before.live_buffers);
  EXPECT_EQ(freed.regions - freed.idle_regions, before.regions - before.idle_regions);

  // A second load of the same size maps nothing new.
  for (int i = 0; i < 200; ++i) load.emplace_back(kFrames, 0.5f);
  const auto again = sample_memory_stats();
  EXPECT_EQ(again.regions, freed.regions);
  EXPECT_EQ(again.mapped_bytes, freed.mapped_bytes);
  for (const auto& b : load) ASSERT_EQ(b[kFrames / 2], 0.5f);
  load.clear();

  FrameBuffer small(1000, 1.0f);
  EXPECT_EQ(sample_memory_stats().live_buffers, before.live_buffers);
  EXPECT_EQ(small[999], 1.0f);
}

// Buffers above a quarter region get their own mapping, returned when freed.
TEST(SampleMemory, HugeBuffersHaveTheirOwnMapping) {
  const auto before = sample_memory_stats();
  {
    FrameBuffer big(std::size_t{5} << 20, 0.25f);  // 20 MiB
    EXPECT_EQ(sample_memory_stats().regions, before.regions + 1);
    EXPECT_EQ(big.back(), 0.25f);
    big.push_back(1.0f);  // grows into a new mapping, the old one is returned
    EXPECT_EQ(sample_memory_stats().regions, before.regions + 1);
    EXPECT_EQ(big[5u << 20], 1.0f);
    EXPECT_EQ(big[12345], 0.25f);
  }
  EXPECT_EQ(sample_memory_stats().regions, before.regions);
}

}  // namespace
}  // namespace velmora::sample_loader::loading
