# Shared by the completion tests (bash): a home directory with a catalogue, domain directories
# and SSH configurations, what keyferry's own help lists, and the comparison of word lists.

src=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
failed=0

# Creates $work with a home directory ($home) that first-run setup leaves alone, a working
# directory ($cwd) with one subdirectory and one file, and a keyferry on PATH that records
# being run: completing must never start the program.
make_fixture() {
  work=$(mktemp -d)
  trap 'rm -rf "$work"' EXIT
  home=$work/home
  cwd=$work/cwd
  ran_marker=$work/keyferry-was-run
  mkdir -p "$home/.config/openssl" "$home/.ssh" "$home/my configs" "$cwd/outdir" "$work/bin"
  touch "$cwd/file.txt"
  printf '#!/bin/sh\ntouch %q\n' "$ran_marker" >"$work/bin/keyferry"
  chmod +x "$work/bin/keyferry"

  printf '[req]\n' >"$home/.config/openssl/openssl.conf"
  # Blanks and tabs around names, an empty line, a line of blanks, a CRLF line end, a name
  # with a blank, a wildcard, and a last line without a line feed.
  printf '%s\n' 'shop.example.com' $'  api.example.com\t' '' '   ' $'crlf.example.com\r' \
    'my shop.example.com' '*.example.com' >"$home/.config/openssl/cn.txt"
  printf 'last.example.com' >>"$home/.config/openssl/cn.txt"

  local d=$home/.config/openssl
  mkdir -p "$d/shop.example.com" "$d/_.example.com" "$d/legacy.example.com" "$d/.hidden" \
    "$d/partial.example.com" "$d/foreign-legacy"
  touch "$d/shop.example.com/"{ca.pem,cert.pem,key.pem} "$d/_.example.com/"{ca.pem,cert.pem,key.pem} \
    "$d/.hidden/"{ca.pem,cert.pem,key.pem} "$d/legacy.example.com/legacy.example.com."{ca,crt,key} \
    "$d/partial.example.com/"{key.pem,partial.example.com.csr} "$d/foreign-legacy/other."{ca,crt,key}
  ln -s shop.example.com "$d/link.example.com"
  touch "$d/file.example.com"

  cat >"$home/.ssh/config" <<'EOF'
# global section
User nobody
Host web1
    HostName 127.0.0.1
Host  db1	db2
    Port 2222
Host *
    IdentityFile ~/.ssh/id_ed25519
Host *.internal
HOST Mixed-Case
Host=joined
#Host commented
  # Host indented-comment
Host web1
EOF
  printf 'Host alt1\nHost alt two\n' >"$home/my configs/ssh config"
}

# keyferry's help for WORDS.... It runs in a command substitution, so a missing help is
# recorded in a file for finish: every list expected from it would be empty as well.
help_of() {
  local text
  text=$(HOME=$home "$keyferry" "$@" --help </dev/null)
  if [[ $text != *Usage:* ]]; then
    echo "no help from $keyferry $*" >>"$work/help-missing"
  fi
  printf '%s\n' "$text"
}

# The flags that `keyferry WORDS... --help` lists, one per line, long and short forms.
help_flags() {
  help_of "$@" |
    sed -n '/^Flags:$/,/^$/{/^Flags:$/d;s/^ *//;s/   .*//;p;}' | grep -oE -- '--?[a-zA-Z][a-zA-Z-]*'
}

# The commands that `keyferry WORDS... --help` lists, and the aliases it names.
help_commands() {
  help_of "$@" | sed -n '/^Available Commands:$/,/^$/p' |
    sed -n 's/^  \([a-z]*\) .*/\1/p'
}
help_aliases() {
  help_of "$@" | sed -n '/^Aliases:$/{n;s/^  //;s/, /\n/g;p}' |
    tail -n +2
}

# check NAME EXPECTED ACTUAL: both are lists of words, one per line, compared as sets.
check() {
  local name=$1 word
  local -A want=() got=()
  while IFS= read -r word; do [[ -z $word ]] || want[$word]=1; done <<<"$2"
  while IFS= read -r word; do [[ -z $word ]] || got[$word]=1; done <<<"$3"
  local -a missing=() unexpected=()
  for word in "${!want[@]}"; do [[ -n ${got[$word]:-} ]] || missing+=("$word"); done
  for word in "${!got[@]}"; do [[ -n ${want[$word]:-} ]] || unexpected+=("$word"); done
  if ((${#missing[@]} + ${#unexpected[@]} > 0)); then
    echo "FAIL: $name"
    ((${#missing[@]} == 0)) || printf '  missing: %s\n' "${missing[@]}"
    ((${#unexpected[@]} == 0)) || printf '  unexpected: %s\n' "${unexpected[@]}"
    failed=1
  fi
}

finish() {
  if [[ -e $work/help-missing ]]; then
    sed 's/^/FAIL: /' "$work/help-missing"
    failed=1
  fi
  if [[ -e $ran_marker ]]; then
    echo "FAIL: completing ran keyferry"
    failed=1
  fi
  if ((failed)); then
    exit 1
  fi
  echo "completion test passed"
}
