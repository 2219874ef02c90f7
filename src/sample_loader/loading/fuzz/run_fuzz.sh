#!/usr/bin/env bash
# Builds the NCW decoder fuzz target with clang (libFuzzer + AddressSanitizer + UBSan) in its own
# build folder and runs it for a while on a corpus seeded with a few generated files.
#   src/sample_loader/loading/fuzz/run_fuzz.sh [build-dir] [seconds]
set -euo pipefail
cd "$(dirname "$0")/../../../.."
BUILD=${1:-build/fuzz}
SECONDS_PER_TARGET=${2:-60}
FLAGS="-fsanitize=fuzzer-no-link,address,undefined -fno-omit-frame-pointer -g -O1"
cmake -S . -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
  -DCMAKE_C_FLAGS="$FLAGS" -DCMAKE_CXX_FLAGS="$FLAGS" \
  -DVELMORA_TESTS=OFF -DVELMORA_SANITIZE=OFF -DVELMORA_FUZZ=ON >/dev/null
cmake --build "$BUILD" --target velmora_sample_loading_fuzz_ncw
corpus="$BUILD/fuzz-corpus/ncw"
mkdir -p "$corpus"
# Seeds: a header-only file with the plain magic and a one-block mono file.
python3 - "$corpus" <<'PY'
import struct, sys, os
d = sys.argv[1]
magic = bytes([0x01, 0xA8, 0x9E, 0xD6, 0x30, 0x01, 0x00, 0x00])
hdr = magic + struct.pack('<HHIIII', 1, 16, 48000, 512, 120, 128) + bytes(92)
table = struct.pack('<II', 0, 16)
block = struct.pack('<IiHB', 0x3E9A0C16, 1000, 0, 0) + bytes(5)
open(os.path.join(d, 'flat.ncw'), 'wb').write(hdr + table + block)
open(os.path.join(d, 'header.ncw'), 'wb').write(hdr)
PY
echo "fuzz: ncw for ${SECONDS_PER_TARGET}s"
"$BUILD/src/sample_loader/loading/velmora_sample_loading_fuzz_ncw" -max_total_time="$SECONDS_PER_TARGET" \
  -max_len=65536 -artifact_prefix="$BUILD/fuzz-ncw-" -print_final_stats=1 "$corpus"
