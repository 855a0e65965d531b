#!/usr/bin/env bash
# Builds the libFuzzer targets with clang and runs each for a while:
#   scripts/fuzz.sh [seconds per target, default 60]
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
"$root/scripts/bootstrap.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$root/build/fuzz" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELANTH_FUZZ=ON -DBUILD_TESTING=OFF >&2
cmake --build "$root/build/fuzz" -j "$(nproc)" >&2
for target in $(find "$root/build/fuzz" -maxdepth 3 -type f -name '*_fuzz' -perm -u+x | sort); do
  corpus="$root/build/fuzz/corpus/$(basename "$target")"
  mkdir -p "$corpus"
  echo "fuzzing $(basename "$target") for ${seconds}s" >&2
  "$target" -max_total_time="$seconds" -max_len=65536 "$corpus" >&2
done
