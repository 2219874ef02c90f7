// Cost of the non-blocking send that every logging thread pays.
#include <benchmark/benchmark.h>

#include "core/channel.hpp"

namespace {

void BM_TrySendTryRecv(benchmark::State& state) {
  auto [tx, rx] = velmora::core::bounded<int>(1024);
  for (auto _ : state) {
    tx.try_send(1);
    benchmark::DoNotOptimize(rx.try_recv());
  }
}
BENCHMARK(BM_TrySendTryRecv);

void BM_TrySendFull(benchmark::State& state) {
  auto [tx, rx] = velmora::core::bounded<int>(1);
  tx.try_send(0);
  for (auto _ : state) benchmark::DoNotOptimize(tx.try_send(1));
}
BENCHMARK(BM_TrySendFull);

}  // namespace
