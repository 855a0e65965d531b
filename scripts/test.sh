#!/usr/bin/env bash
# Sets up, builds, runs each fuzz target for a bounded time (ORBELANTH_FUZZ_SECONDS per target,
# default 20; 0 builds the targets without running them), then runs every test.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" release
"$root/scripts/fuzz.sh" "${ORBELANTH_FUZZ_SECONDS:-20}"
cd "$root/build/release"
ctest --output-on-failure -j "${ORBELANTH_JOBS:-$(nproc)}" --timeout 600
