#!/usr/bin/env bash
# Installs what is missing, builds, and runs every test: the unit and end-to-end suites in the
# normal build and again under AddressSanitizer and UndefinedBehaviorSanitizer, the static
# checks, a short run of every fuzz target, and the Debian package test.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cd "$here"
scripts/install-deps

for preset in default asan; do
  echo "=== $preset: configure and build"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset"
  echo "=== $preset: tests"
  ctest --preset "$preset"
done

echo "=== lint"
scripts/lint

echo "=== fuzz (short runs)"
scripts/fuzz "${KEYFERRY_FUZZ_SECONDS:-20}"

echo "=== package"
tests/package/deb_test.sh build/default
