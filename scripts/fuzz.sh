#!/usr/bin/env bash
# Builds every libFuzzer target with clang into build/fuzz and runs each for a bounded time:
#   scripts/fuzz.sh [seconds per target]    default: $ORBELANTH_FUZZ_SECONDS, else 30; 0 only builds
# A run starts from the target's committed inputs, <subsystem>/fuzz/corpus/<target>/, which it
# only reads, and writes what it finds to a scratch corpus, build/fuzz/corpus/<target>/, kept for
# later runs. A crash, leak, timeout or sanitizer report fails the script; the input that caused it
# is left in build/fuzz/artifacts/<target>/ and the run's log in build/fuzz/logs/<target>.log. To
# keep an input as a regression case, fix the fault and copy the file into the committed folder:
# the subsystem's tests replay every file there.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-${ORBELANTH_FUZZ_SECONDS:-30}}
if ! [[ "$seconds" =~ ^[0-9]+$ ]]; then
  echo "fuzz: seconds per target must be a whole number, got '$seconds'" >&2
  exit 2
fi
"$root/scripts/bootstrap.sh"
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
build="$root/build/fuzz"
# Configuring lists the current targets afresh in $build/fuzz_targets.
rm -rf "$build/fuzz_targets"
CC=clang-16 CXX=clang++-16 cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORBELANTH_FUZZ=ON -DBUILD_TESTING=OFF -DORBELANTH_WERROR=ON >&2
cmake --build "$build" --target fuzz_targets -j "${ORBELANTH_JOBS:-$(nproc)}" >&2
[ "$seconds" -gt 0 ] || exit 0

# Undefined behaviour must stop the run like a crash, not only print a report.
export UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1
# Reports name functions and lines only through the symbolizer of the compiler that built the
# targets; the one first on PATH may belong to another LLVM version.
symbolizer="$(dirname "$(readlink -f "$(command -v clang++-16)")")/llvm-symbolizer"
if [ ! -x "$symbolizer" ]; then
  echo "fuzz: no $symbolizer; scripts/bootstrap.sh installs it (Debian package llvm-16)" >&2
  exit 2
fi
export ASAN_SYMBOLIZER_PATH="$symbolizer" UBSAN_SYMBOLIZER_PATH="$symbolizer"
export PATH="$(dirname "$symbolizer"):$PATH"
mkdir -p "$build/logs"
for manifest in "$build"/fuzz_targets/*.txt; do
  [ -e "$manifest" ] || continue
  { read -r program; read -r seeds; } <"$manifest"
  name=$(basename "$manifest" .txt)
  scratch="$build/corpus/$name"
  artifacts="$build/artifacts/$name"
  log="$build/logs/$name.log"
  mkdir -p "$scratch" "$artifacts"
  corpora=("$scratch")  # libFuzzer writes new inputs to the first folder only
  [ -d "$seeds" ] && corpora+=("$seeds")
  echo "fuzz: $name for ${seconds}s" >&2
  if ! "$program" -max_total_time="$seconds" -timeout=10 -max_len=65536 \
      -artifact_prefix="$artifacts/" "${corpora[@]}" >"$log" 2>&1; then
    tail -n 80 "$log" >&2
    echo "fuzz: $name failed; input in $artifacts, log in $log" >&2
    exit 1
  fi
  grep -E '^Done [0-9]+ runs' "$log" | sed "s/^/fuzz: $name: /" >&2 || true
done
