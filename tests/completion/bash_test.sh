#!/usr/bin/env bash
# Completes keyferry command lines through bash-completion: the script is found by its loader,
# and the function it registers with `complete` is called the way bash calls it, with
# COMP_WORDS, COMP_CWORD, COMP_LINE and COMP_POINT.
# Usage: bash_test.sh KEYFERRY_BINARY
keyferry=$(realpath "${1:?usage: bash_test.sh KEYFERRY_BINARY}")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_fixture

export HOME=$home PATH="$work/bin:$PATH"
cd "$cwd" || exit 1
mkdir -p "$work/user/completions"
cp "$src/completion/keyferry.bash" "$work/user/completions/"
export BASH_COMPLETION_USER_DIR=$work/user
source /usr/share/bash-completion/bash_completion
__load_completion keyferry || { echo "FAIL: bash-completion did not load the script"; exit 1; }
function=$(complete -p keyferry | sed -n 's/.*-F \([^ ]*\) .*/\1/p')
[[ -n $function ]] || { echo "FAIL: no completion function registered for keyferry"; exit 1; }

# complete_words WORD...: the words as bash splits the line, the last one under the cursor;
# the word-break characters = and : are words of their own, written without blanks around
# them. The words offered end up in $offered, one per line.
complete_words() {
  local w line=''
  for w in "$@"; do
    if [[ -z $line || $w == [=:] || $line == *[=:] ]]; then line+=$w; else line+=" $w"; fi
  done
  COMP_WORDS=("$@")
  COMP_CWORD=$(($# - 1))
  COMP_LINE=$line
  COMP_POINT=${#line}
  COMPREPLY=()
  local prev=''
  (($# > 1)) && prev=${COMP_WORDS[COMP_CWORD - 1]}
  "$function" keyferry "${COMP_WORDS[COMP_CWORD]}" "$prev"
  offered=''
  ((${#COMPREPLY[@]} == 0)) || printf -v offered '%s\n' "${COMPREPLY[@]}"
}

# offers WANT WORD...: WANT lists the expected words, one per line.
offers() {
  local want=$1
  shift
  complete_words "$@"
  check "$*" "$want" "$offered"
}
# row WANT WORD...: the same with "|" between the expected words.
row() {
  local want=$1
  shift
  offers "${want//|/$'\n'}" "$@"
}

# The command tree and the flags come from keyferry's own help, so a flag added to a command
# without its completion fails here.
commands=$(help_commands; help_aliases new)
offers "$commands" keyferry ''
offers "$commands" keyferry help ''
offers "$(help_flags)" keyferry -
for cmd in new generate deploy status 'config show' 'domain remove'; do
  read -r -a w <<<"$cmd"
  offers "$(help_flags "${w[@]}")" keyferry "${w[@]}" -
done
offers "$(help_flags new | grep -- '^--')" keyferry new ''
offers "$(help_commands config)" keyferry config ''
offers "$(help_commands domain)" keyferry domain ''
offers "$(help_commands domain)" keyferry help domain ''

row 'generate' keyferry gen
row 'remove' keyferry domain re
row '' keyferry nosuch ''
row '' keyferry config nosuch ''
row '' keyferry domain add ''
row '' keyferry help config show ''

row 'httpd|apache|nginx|apache2' keyferry deploy --server ''
row 'apache|apache2' keyferry deploy -s ap
row 'nginx' keyferry deploy --server = ng
row '-snginx' keyferry deploy -sng
row '' keyferry deploy --ca-path ''
row 'rsa|ec' keyferry new --key-type ''
row 'P-256|P-384' keyferry new --curve ''
row '' keyferry new --san ''
row 'outdir' keyferry new -d ''
row 'outdir' keyferry deploy --cert-dir ''

# Catalogue: trimmed lines, no empty ones, names with blanks and wildcards quoted for the shell.
catalogue='shop.example.com|api.example.com|crlf.example.com|my\ shop.example.com|\*.example.com|last.example.com'
row "$catalogue" keyferry new --cn ''
row "$catalogue" keyferry generate -c ''
row "$catalogue" keyferry domain remove ''
row "$catalogue" keyferry domain remove -- ''
row '' keyferry domain remove shop.example.com ''
row 'my\ shop.example.com' keyferry new --cn my
row 'my\ shop.example.com' keyferry new --cn 'my\ s'
row 'my shop.example.com' keyferry new --cn "'my"
row '\*.example.com' keyferry new --cn '\*'
row '-cmy\ shop.example.com' keyferry new -cmy
row '' keyferry deploy --domain = my

# Deployable domain directories only: complete sets of either format, no links, no files.
row 'shop.example.com|_.example.com|legacy.example.com|.hidden' keyferry deploy --domain ''
row '_.example.com' keyferry deploy -d _
row 'shop.example.com' keyferry deploy --host web1 -d s

# Status: every directory with a certificate, key or CSR, as often as asked; flag values are free.
status_dirs='shop.example.com|_.example.com|legacy.example.com|.hidden|partial.example.com'
row "$status_dirs" keyferry status ''
row "$status_dirs" keyferry status --check shop.example.com ''
row 'partial.example.com' keyferry status --jobs 2 p
row '' keyferry status --jobs ''
row '' keyferry status --tls-host ''
row '' keyferry new --output = s

# Hosts: one alias per Host line, the whole rest of it; no patterns, no duplicates.
row 'web1|db1\ db2|Mixed-Case' keyferry deploy --host ''
row 'db1\ db2' keyferry deploy -H d
row 'web1' keyferry deploy --skip-reload -H = w
row 'nginx' keyferry deploy -s = n
row 'alt1|alt\ two' keyferry deploy --ssh-config '~/my\ configs/ssh\ config' --host ''
row 'alt1|alt\ two' keyferry deploy --ssh-config "\"$home/my configs/ssh config\"" -H ''
row '' keyferry deploy --ssh-config = '~/my\ configs/ssh\ config' -H ''
row '' keyferry deploy --ssh-config "$work/missing" --host ''

# After "--" nothing is a flag any more.
row '' keyferry deploy -- -
row '' keyferry deploy -- --host ''

finish
