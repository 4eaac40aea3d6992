#!/usr/bin/env bash
# Completes keyferry command lines with fish's `complete -C`, the completion file loaded by
# fish itself from a directory on fish_complete_path, and checks the words offered.
# Usage: fish_test.sh KEYFERRY_BINARY
keyferry=$(realpath "${1:?usage: fish_test.sh KEYFERRY_BINARY}")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_fixture

export HOME=$home PATH="$work/bin:$PATH" XDG_CONFIG_HOME=$home/.config XDG_DATA_HOME=$home/.local/share
cd "$cwd" || exit 1

lines=() wants=()
# row WANT LINE: WANT lists the offered words, "|" between them, as fish offers them
# (unescaped: fish escapes a word when it inserts it).
row() { wants+=("${1//|/$'\n'}") lines+=("$2"); }

commands=$(help_commands; help_aliases new)
row "$commands" 'keyferry '
row "$commands" 'keyferry help '
row "$(help_flags)" 'keyferry -'
for cmd in new generate deploy status 'config show' 'domain remove'; do
  row "$(help_flags $cmd)" "keyferry $cmd -"
done
row "$(help_commands config)" 'keyferry config '
row "$(help_commands domain)" 'keyferry help domain '
row 'generate' 'keyferry gen'
row '' 'keyferry nosuch '
row '' 'keyferry config nosuch '
row '' 'keyferry domain add '
row '' 'keyferry help config show '

row 'httpd|apache|nginx|apache2' 'keyferry deploy --server '
row 'apache|apache2' 'keyferry deploy -s ap'
row '--server=nginx' 'keyferry deploy --server=ng'
row '-snginx' 'keyferry deploy -sng'
row '-s=nginx' 'keyferry deploy -s=ng'
row 'outdir/' 'keyferry new -d '
row '--output=outdir/' 'keyferry new --output=o'
row '' 'keyferry deploy --ca-path '
row 'rsa|ec' 'keyferry new --key-type '
row 'P-256|P-384' 'keyferry new --curve '

catalogue='shop.example.com|api.example.com|crlf.example.com|my shop.example.com|*.example.com|last.example.com'
row "$catalogue" 'keyferry new --cn '
row "$catalogue" 'keyferry generate -c '
row "$catalogue" 'keyferry domain remove '
row "$catalogue" 'keyferry domain remove -- '
row '' 'keyferry domain remove shop.example.com '
row 'my shop.example.com' "keyferry new --cn 'my"
row '*.example.com' 'keyferry new --cn \*.'
row '' 'keyferry deploy --domain my'

# fish shows names that begin with "." once a "." is typed, as it does for files.
row 'shop.example.com|_.example.com|legacy.example.com' 'keyferry deploy --domain '
row '.hidden' 'keyferry deploy --domain .'
row 'shop.example.com' 'keyferry deploy --host web1 -d s'

# Status: every directory with a certificate, key or CSR, as often as asked.
row 'shop.example.com|_.example.com|legacy.example.com|partial.example.com' 'keyferry status '
row 'shop.example.com|_.example.com|legacy.example.com|partial.example.com' 'keyferry status --check shop.example.com '
row 'partial.example.com' 'keyferry status --jobs 2 p'
row '' 'keyferry status --tls-host '

row 'web1|db1 db2|Mixed-Case' 'keyferry deploy --host '
row 'db1 db2' 'keyferry deploy -H d'
row '-H=web1' 'keyferry deploy --skip-reload -H=w'
row 'alt1|alt two' 'keyferry deploy --ssh-config ~/my\ configs/ssh\ config --host '
row 'alt1|alt two' "keyferry deploy --ssh-config \"$home/my configs/ssh config\" -H "
row '' 'keyferry deploy --ssh-config=~/my\ configs/ssh\ config -H '
row '' "keyferry deploy --ssh-config $work/missing --host "

row '' 'keyferry deploy -- -'
row '' 'keyferry deploy -- --host '

out=$(fish -c '
  set -g fish_complete_path $argv[1] $fish_complete_path
  for line in $argv[2..]
    echo \x1e
    complete -C $line | string replace -r "\t.*" ""
  end' "$src/completion" "${lines[@]}")
mapfile -d $'\x1e' -t results <<<"$out"
if ((${#results[@]} != ${#lines[@]} + 1)); then
  echo "FAIL: fish did not complete every line"
  exit 1
fi
for i in "${!lines[@]}"; do
  check "${lines[i]}" "${wants[i]}" "${results[i + 1]}"
done

finish
