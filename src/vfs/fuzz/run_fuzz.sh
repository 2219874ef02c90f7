#!/usr/bin/env bash
# Builds the vfs fuzz targets with clang (libFuzzer + AddressSanitizer + UBSan) in their own build
# folder and runs each for a while on a copy of its seed corpus.
#   src/vfs/fuzz/run_fuzz.sh [build-dir] [seconds-per-target]
set -euo pipefail
cd "$(dirname "$0")/../../.."
BUILD=${1:-build/fuzz}
SECONDS_PER_TARGET=${2:-60}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF -DVELMORA_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target velmora_vfs_fuzz_pack_index velmora_vfs_fuzz_filemap
for target in pack_index filemap; do
  corpus="$BUILD/fuzz-corpus/$target"
  mkdir -p "$corpus"
  cp -n src/vfs/testdata/fuzz/"$target"/* "$corpus"/ 2>/dev/null || true
  echo "fuzz: $target for ${SECONDS_PER_TARGET}s"
  "$BUILD/src/vfs/velmora_vfs_fuzz_$target" -max_total_time="$SECONDS_PER_TARGET" -max_len=65536 \
    -artifact_prefix="$BUILD/fuzz-$target-" -print_final_stats=1 "$corpus"
done
