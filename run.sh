#!/usr/bin/env bash
# Installs what is missing, builds keyferry if it is stale, and runs it with the given arguments.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
"$here/scripts/install-deps" >&2
if [[ ! -f "$here/build/default/build.ninja" ]]; then
  cmake --preset default -S "$here" >&2
fi
cmake --build "$here/build/default" --target keyferry >&2
exec "$here/build/default/keyferry" "$@"
