#!/usr/bin/env bash
# Sets up, builds and starts the server on the default data directory; arguments go to the server.
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/bootstrap.sh"
"$root/scripts/build.sh" release
server="$root/build/release/mcp/orbelanth-mcp"
if [ ! -x "$server" ]; then
  echo "built the libraries; the server program is not part of this build yet" >&2
  exit 0
fi
exec "$server" "$@"
