#!/usr/bin/env bash
# Configures and builds one build tree: scripts/build.sh [release|debug|asan|ubsan|tsan].
# Warnings are errors here (a plain cmake build only reports them).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
kind=${1:-release}
case "$kind" in
  release) args=(-DCMAKE_BUILD_TYPE=RelWithDebInfo) ;;
  debug)   args=(-DCMAKE_BUILD_TYPE=Debug) ;;
  asan)    args=(-DCMAKE_BUILD_TYPE=Debug -DORBELANTH_SANITIZE=address) ;;
  ubsan)   args=(-DCMAKE_BUILD_TYPE=Debug -DORBELANTH_SANITIZE=undefined) ;;
  tsan)    args=(-DCMAKE_BUILD_TYPE=Debug -DORBELANTH_SANITIZE=thread) ;;
  *) echo "unknown build kind: $kind" >&2; exit 2 ;;
esac
export CCACHE_BASEDIR="$root" CCACHE_NOHASHDIR=true
cmake -S "$root" -B "$root/build/$kind" -G Ninja "${args[@]}" -DORBELANTH_WERROR=ON >&2
cmake --build "$root/build/$kind" -j "${ORBELANTH_JOBS:-$(nproc)}" >&2
