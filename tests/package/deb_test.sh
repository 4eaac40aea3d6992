#!/usr/bin/env bash
# Builds the Debian package from a build directory and checks it without installing it on this
# machine: control fields, the exact file list, lintian (any error or warning fails), the
# manual page at 80 and 40 columns, the packaged binary run from an extracted tree with a fresh
# home directory and closed input, its deploy and new running the helper program from that tree,
# and each shell finding its completion file where the package puts it. Also checks where `cmake
# --install` puts the files under /usr/local, and that deploy finds its helper under any prefix.
# Usage: deb_test.sh BUILD_DIR
set -euo pipefail
build=$(realpath "${1:?usage: deb_test.sh BUILD_DIR}")
here=$(cd "$(dirname "$0")/../.." && pwd)
fail() { echo "package test: $*" >&2; exit 1; }

work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cd "$build"
rm -f keyferry_*.deb
cpack -G DEB >/dev/null
deb=$(ls keyferry_*_*.deb)
echo "package: $deb"
[[ $deb =~ ^keyferry_0\.0\.1_[a-z0-9]+\.deb$ ]] || fail "unexpected package name: $deb"

# Control fields.
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for dep in libssh openssl; do
  grep -q "$dep" <<<"$depends" || fail "dependency on $dep missing"
done
[[ $(dpkg-deb -f "$deb" Section) == utils ]] || fail "Section is not utils"
[[ $(dpkg-deb -f "$deb" Priority) == optional ]] || fail "Priority is not optional"
[[ $(dpkg-deb -f "$deb" Maintainer) =~ ^[^\<]+\ \<[^@]+@[^.]+\..+\>$ ]] || fail "Maintainer is not 'name <address>'"
description=$(dpkg-deb -f "$deb" Description)
(($(wc -l <<<"$description") >= 5)) || fail "the long description is missing: $description"

# Exactly these files, and no others. Directories are left out.
expected=(
  ./usr/bin/keyferry
  ./usr/lib/keyferry/keyferry-helper
  ./usr/share/bash-completion/completions/keyferry
  ./usr/share/doc/keyferry/changelog.gz
  ./usr/share/doc/keyferry/copyright
  ./usr/share/fish/vendor_completions.d/keyferry.fish
  ./usr/share/man/man1/keyferry.1.gz
  ./usr/share/zsh/vendor-completions/_keyferry
)
files=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | LC_ALL=C sort)
if [[ $files != "$(printf '%s\n' "${expected[@]}" | LC_ALL=C sort)" ]]; then
  diff <(printf '%s\n' "${expected[@]}" | LC_ALL=C sort) <(echo "$files") >&2 || true
  fail "the package holds other files than expected (< expected, > packaged)"
fi

# lintian's own verdict; its notice about running as root is no finding.
lintian_out=$work/lintian.txt
if ! lintian --fail-on error,warning "$deb" >"$lintian_out" 2>&1; then
  cat "$lintian_out" >&2
  fail "lintian reports errors or warnings"
fi
grep -v '^running with root privileges is not recommended!$' "$lintian_out" || true
echo "lintian: no errors or warnings"

root=$work/root
dpkg-deb -x "$deb" "$root"

# Compressed without name and time stamp (gzip -n): the package is the same on every build.
for gz in usr/share/man/man1/keyferry.1.gz usr/share/doc/keyferry/changelog.gz; do
  read -r -a header < <(od -An -tx1 -N8 "$root/$gz")
  [[ $((0x${header[3]} & 0x08)) == 0 && ${header[*]:4:4} == "00 00 00 00" ]] ||
    fail "$gz keeps a file name or time stamp in its gzip header: ${header[*]}"
done

# The manual page renders without a warning at 80 and at 40 columns.
page=$root/usr/share/man/man1/keyferry.1.gz
for width in 80 40; do
  warnings=$(MANWIDTH=$width man -l "$page" 2>&1 >/dev/null)
  [[ -z $warnings ]] || fail "manual page at $width columns: $warnings"
done
warnings=$(zcat "$page" | groff -ww -man -z 2>&1)
[[ -z $warnings ]] || fail "groff -ww: $warnings"

# The packaged binary, from the extracted tree: with a fresh home and no input, first-run setup
# asks, gets no answer, and the version line follows.
home=$work/home
mkdir "$home"
out=$(HOME=$home "$root/usr/bin/keyferry" --version </dev/null)
[[ $out == *"keyferry version 0.0.1" ]] || fail "unexpected version output: $out"

# deploy of an installed keyferry runs the helper beside it, which checks a valid certificate and
# gets as far as the connection, which nothing on port 1 of the loopback answers.
deploy_home=$work/deploy-home
mkdir -p "$deploy_home/.ssh" "$deploy_home/.config/openssl/shop.example.com"
printf '[req]\n' >"$deploy_home/.config/openssl/openssl.conf"
printf 'shop.example.com\n' >"$deploy_home/.config/openssl/cn.txt"
(
  cd "$deploy_home/.config/openssl/shop.example.com"
  openssl req -x509 -newkey rsa:2048 -nodes -keyout key.pem -out cert.pem -days 2 -subj /CN=shop.example.com \
    2>/dev/null
  cp cert.pem ca.pem
)
ssh-keygen -q -t ed25519 -N '' -f "$deploy_home/.ssh/id_ed25519"
printf 'Host web\n  HostName 127.0.0.1\n  Port 1\n  IdentityFile ~/.ssh/id_ed25519\n' >"$deploy_home/.ssh/config"
deploys_from() {
  local program=$1 helper=$2 out status=0
  out=$(HOME=$deploy_home LD_DEBUG=libs "$program" deploy --host web --domain shop.example.com <<<y 2>"$work/ld.txt") ||
    status=$?
  grep -q "initialize program: $helper\$" "$work/ld.txt" && grep -q "calling init: .*/libssh\.so" "$work/ld.txt" ||
    fail "$program did not run $helper"
  [[ $(tail -n 1 <<<"$out") == "Failed to connect: failed to dial: dial tcp 127.0.0.1:1: connection refused" ]] ||
    fail "deploy of $program did not reach the connection: $out"
  [[ $status == 1 ]] || fail "deploy of $program that could not connect ended with status $status"
}
deploys_from "$root/usr/bin/keyferry" "$root/usr/lib/keyferry/keyferry-helper"
# new checks what openssl made in the helper beside it.
out=$(HOME=$deploy_home LD_DEBUG=libs "$root/usr/bin/keyferry" new --no-interactive --cn new.example.com \
  --email admin@example.com --key-size 1024 2>"$work/ld.txt")
[[ $out == *"--- CSR generated successfully!"* ]] || fail "new of the packaged binary failed: $out"
grep -q "initialize program: $root/usr/lib/keyferry/keyferry-helper\$" "$work/ld.txt" ||
  fail "new did not run the packaged helper"

# Each shell finds the completion where the package puts it: bash-completion and fish look in
# $XDG_DATA_DIRS, pointed at the extracted /usr/share; zsh's default fpath must hold the folder.
# A fresh home keeps the user's own completion folders out of it.
export HOME=$home PATH="$root/usr/bin:$PATH"
XDG_DATA_DIRS=$root/usr/share bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion keyferry && complete -p keyferry' >/dev/null ||
  fail "bash-completion does not load the packaged script"
words=$(XDG_DATA_DIRS=$root/usr/share fish -c 'complete -C "keyferry de"')
[[ $words == deploy* ]] || fail "fish does not complete from the packaged script: $words"
on_fpath() {
  local dir
  for dir in $(zsh -f -c 'print -l $fpath'); do
    [[ -f $1$dir/_keyferry ]] && return 0
  done
  return 1
}
on_fpath "$root" || fail "the packaged _keyferry is not on zsh's default fpath"
mkdir "$work/zsh"
zsh "$here/tests/completion/zsh_complete.zsh" "$root/usr/share/zsh/vendor-completions" "$work/zsh" 'keyferry de' ||
  fail "zsh did not complete"
[[ $(cat "$work/zsh/1.buffer") == 'keyferry deploy ' ]] || fail "zsh does not complete from the packaged script"

# `cmake --install` with the default prefix: zsh's file goes where zsh looks by itself, and
# bash-completion finds its file under the data folder (by default it searches /usr/local/share).
local_root=$work/local
DESTDIR=$local_root cmake --install "$build" --prefix /usr/local >/dev/null
for f in bin/keyferry lib/keyferry/keyferry-helper share/man/man1/keyferry.1.gz share/doc/keyferry/copyright \
  share/bash-completion/completions/keyferry share/zsh/site-functions/_keyferry \
  share/fish/vendor_completions.d/keyferry.fish; do
  [[ -f $local_root/usr/local/$f ]] || fail "cmake --install did not install /usr/local/$f"
done
on_fpath "$local_root" || fail "the installed _keyferry is not on zsh's default fpath"
XDG_DATA_DIRS=$local_root/usr/local/share bash -c '
  source /usr/share/bash-completion/bash_completion
  __load_completion keyferry && complete -p keyferry' >/dev/null ||
  fail "bash-completion does not load the script that cmake --install installed"

# Any other prefix: the program finds the helper from where it is, not from where it was built for.
DESTDIR=$work/opt cmake --install "$build" --prefix /opt/kf >/dev/null
deploys_from "$work/opt/opt/kf/bin/keyferry" "$work/opt/opt/kf/lib/keyferry/keyferry-helper"

echo "package test: passed"
