#!/usr/bin/env bash
# Builds the Debian package from a build directory, installs it with dpkg, checks the installed
# binary and manual page, and removes the package again.
set -euo pipefail
build=${1:?usage: deb_test.sh BUILD_DIR}
here=$(cd "$(dirname "$0")/../.." && pwd)
cd "$build"
rm -f keyferry_*.deb
cpack -G DEB >/dev/null
deb=$(ls keyferry_*_*.deb)
echo "package: $deb"
[[ $deb =~ ^keyferry_0\.0\.1_[a-z0-9]+\.deb$ ]] || { echo "unexpected package name: $deb" >&2; exit 1; }
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for dep in libssh openssl; do
  grep -q "$dep" <<<"$depends" || { echo "dependency on $dep missing" >&2; exit 1; }
done

if dpkg-query -W -f='${Status}' keyferry 2>/dev/null | grep -q 'install ok installed'; then
  echo "keyferry is already installed as a package; refusing to replace it" >&2
  exit 1
fi
cleanup() { dpkg -r keyferry >/dev/null 2>&1 || true; rm -rf "$home"; }
home=$(mktemp -d)
trap cleanup EXIT
dpkg -i "$deb" >/dev/null

# A fresh HOME with input closed: first-run setup asks, gets no answer, and writes nothing.
out=$(HOME=$home /usr/bin/keyferry --version </dev/null)
[[ $out == *"keyferry version 0.0.1" ]] || { echo "unexpected version output: $out" >&2; exit 1; }
page=$(man -w keyferry)
[[ $page == /usr/share/man/man1/keyferry.1* ]] || { echo "manual page not found: $page" >&2; exit 1; }
groff -ww -man -z "$here/man/keyferry.1"

dpkg -r keyferry >/dev/null
[[ ! -e /usr/bin/keyferry ]] || { echo "binary left behind after removal" >&2; exit 1; }
echo "package test: passed"
