#!/usr/bin/env bash
# Completes keyferry command lines in an interactive zsh on a pseudo-terminal, with _keyferry
# loaded by compinit from fpath, and checks the words offered and the line after one Tab.
# Usage: zsh_test.sh KEYFERRY_BINARY
keyferry=$(realpath "${1:?usage: zsh_test.sh KEYFERRY_BINARY}")
source "$(dirname "${BASH_SOURCE[0]}")/lib.sh"
make_fixture

export HOME=$home PATH="$work/bin:$PATH"
cd "$cwd" || exit 1

lines=() wants=() kinds=()
# row WANT LINE: the words offered ("|" between them, quoted as zsh inserts them).
row() { kinds+=(words) wants+=("${1//|/$'\n'}") lines+=("$2"); }
# after_tab WANT LINE: the command line after one Tab.
after_tab() { kinds+=(buffer) wants+=("$1") lines+=("$2"); }

commands=$(help_commands; help_aliases new)
row "$commands" 'keyferry '
row "$commands" 'keyferry help '
row "$(help_flags)" 'keyferry -'
for cmd in new generate deploy status 'config show' 'domain remove'; do
  read -r -a w <<<"$cmd"
  row "$(help_flags "${w[@]}")" "keyferry $cmd -"
done
row "$(help_commands config)" 'keyferry config '
row "$(help_commands domain)" 'keyferry help domain '
after_tab 'keyferry generate ' 'keyferry gen'
row '' 'keyferry domain add '
row '' 'keyferry help config show '

row 'httpd|apache|nginx|apache2' 'keyferry deploy --server '
after_tab 'keyferry deploy -s=nginx ' 'keyferry deploy -s=ng'
after_tab 'keyferry deploy --server=nginx ' 'keyferry deploy --server=ng'
after_tab 'keyferry deploy -snginx ' 'keyferry deploy -sng'
row 'outdir' 'keyferry new -d '
row '' 'keyferry deploy --ca-path '
row 'rsa|ec' 'keyferry new --key-type '
row 'P-256|P-384' 'keyferry new --curve '

catalogue='shop.example.com|api.example.com|crlf.example.com|my\ shop.example.com|\*.example.com|last.example.com'
row "$catalogue" 'keyferry new --cn '
row "$catalogue" 'keyferry generate -c '
row "$catalogue" 'keyferry domain remove '
# One name only; the help switch is all that is left.
row '--help|-h' 'keyferry domain remove shop.example.com '
after_tab 'keyferry new --cn my\ shop.example.com ' 'keyferry new --cn my'
after_tab "keyferry new --cn 'my shop.example.com' " "keyferry new --cn 'my"
after_tab 'keyferry new --cn \*.example.com ' 'keyferry new --cn \*'

row 'shop.example.com|_.example.com|legacy.example.com|.hidden' 'keyferry deploy --domain '
after_tab 'keyferry deploy --host web1 -d shop.example.com ' 'keyferry deploy --host web1 -d s'

# Status: every directory with a certificate, key or CSR, as often as asked.
status_dirs='shop.example.com|_.example.com|legacy.example.com|.hidden|partial.example.com'
row "$status_dirs" 'keyferry status '
row "$status_dirs" 'keyferry status --check shop.example.com '
after_tab 'keyferry status --jobs 2 partial.example.com ' 'keyferry status --jobs 2 p'
row '' 'keyferry status --tls-host '

row 'web1|db1\ db2|Mixed-Case' 'keyferry deploy --host '
after_tab 'keyferry deploy -H db1\ db2 ' 'keyferry deploy -H d'
after_tab 'keyferry deploy -H=web1 ' 'keyferry deploy -H=w'
row 'alt1|alt\ two' 'keyferry deploy --ssh-config ~/my\ configs/ssh\ config --host '
row 'alt1|alt\ two' "keyferry deploy --ssh-config \"$home/my configs/ssh config\" -H "
row '' 'keyferry deploy --ssh-config=~/my\ configs/ssh\ config -H '
row '' "keyferry deploy --ssh-config $work/missing --host "

row '' 'keyferry deploy -- -'

out=$work/zsh
mkdir -p "$out"
zsh "$src/tests/completion/zsh_complete.zsh" "$src/completion" "$out" "${lines[@]}" ||
  { echo "FAIL: the zsh session did not finish"; exit 1; }
for i in "${!lines[@]}"; do
  n=$((i + 1))
  if [[ ${kinds[i]} == words ]]; then
    check "${lines[i]}" "${wants[i]}" "$(cat "$out/$n.words")"
  else
    got=$(cat "$out/$n.buffer")
    [[ $got == "${wants[i]}" ]] || { echo "FAIL: ${lines[i]}"$'\n'"  want: ${wants[i]}"$'\n'"  got:  $got"; failed=1; }
  fi
done

finish
