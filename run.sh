#!/usr/bin/env bash
# Installs what is missing, builds keyferry if it is stale, and runs it with the given arguments.
# When nothing needs doing, nothing of this shows; keyferry's own input and output pass straight
# through.
set -euo pipefail
here=${BASH_SOURCE[0]%/*}
[[ $here != "${BASH_SOURCE[0]}" ]] || here=.
build=$here/build/default
"$here/scripts/install-deps" >&2
if [[ ! -f $build/build.ninja ]]; then
  cmake --preset default -S "$here" >&2
fi

# ninja re-checks the globbed source folders on every run and says so, and then says that it had
# no work to do; those two lines are held back. Everything else passes on as it comes, one line
# at a time (ninja does not overwrite its status line when its output is not a terminal).
show_real_work() {
  local line held=''
  while IFS= read -r line; do
    if [[ -z $held && $line == *'Re-checking globbed directories...' ]]; then
      held=$line
    elif [[ $line == 'ninja: no work to do.' ]]; then
      held=''
    else
      [[ -z $held ]] || printf '%s\n' "$held"
      held=''
      printf '%s\n' "$line"
    fi
  done
  [[ -z $held ]] || printf '%s\n' "$held"
}
(cd "$build" && exec ninja keyferry) | show_real_work >&2
exec "$build/bin/keyferry" "$@"
