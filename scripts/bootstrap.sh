#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian 12 machine, and returns in seconds when all is there.
# System packages come from apt-get (no recommends: Asio's would pull in Boost); the usearch headers
# and the simsimd kernels come from the npm registry, pinned by third_party/package-lock.json,
# and so does the MCP client library of the end-to-end test, pinned by mcp/e2e/package-lock.json.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

packages=(
  build-essential cmake ninja-build ccache pkg-config git
  libasio-dev nlohmann-json3-dev libssl-dev zlib1g-dev libpoppler-cpp-dev libicu-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev libcuckoo-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  clang-16 libclang-rt-16-dev llvm-16
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
command -v npm >/dev/null 2>&1 || missing+=(nodejs npm)
if [ ${#missing[@]} -gt 0 ]; then
  echo "bootstrap: installing ${missing[*]}" >&2
  sudo_cmd=()
  [ "$(id -u)" -eq 0 ] || sudo_cmd=(sudo)
  "${sudo_cmd[@]}" apt-get update -qq
  DEBIAN_FRONTEND=noninteractive "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >&2
fi

stamp="$root/third_party/node_modules/.orbelanth-installed"
if [ ! -f "$stamp" ] || [ "$root/third_party/package-lock.json" -nt "$stamp" ]; then
  echo "bootstrap: installing the usearch headers and the simsimd kernels" >&2
  (cd "$root/third_party" && npm ci --ignore-scripts --no-audit --no-fund >&2)
  touch "$stamp"
fi

stamp="$root/mcp/e2e/node_modules/.orbelanth-installed"
if [ ! -f "$stamp" ] || [ "$root/mcp/e2e/package-lock.json" -nt "$stamp" ]; then
  echo "bootstrap: installing the MCP client library of the end-to-end test" >&2
  (cd "$root/mcp/e2e" && npm ci --ignore-scripts --no-audit --no-fund >&2)
  touch "$stamp"
fi
