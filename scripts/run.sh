#!/usr/bin/env bash
# Sets up, builds and starts the server on the default data directory; arguments go to the server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" release
exec "$root/build/release/mcp/orbelanth-mcp" "$@"
