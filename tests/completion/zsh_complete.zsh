#!/usr/bin/env zsh
# Types command lines into an interactive zsh on a pseudo-terminal (compinit with FPATH_DIR
# first on fpath) and presses Tab once after each. For the N-th LINE it writes OUT_DIR/N.words,
# the words the completion system offered (one per line, as compadd matched them), and
# OUT_DIR/N.buffer, the command line after the Tab.
# Usage: zsh_complete.zsh FPATH_DIR OUT_DIR LINE...
emulate -L zsh
zmodload zsh/zpty || exit 1
fpath_dir=$1 out=$2
shift 2

TERM=xterm zpty kf zsh -f -i || exit 1
# Reads what the shell printed, so that it never blocks on a full terminal; it is kept in
# OUT_DIR/terminal for a look when a case fails.
drain() { local chunk; while zpty -r -t kf chunk 2>/dev/null; do print -rn -- $chunk >>$out/terminal; done }
# Waits for a file that the shell creates once it got this far.
await() {
  local i
  for (( i = 0; i < 600; i++ )); do
    [[ -e $1 ]] && return 0
    drain
    sleep 0.05
  done
  print -u2 "zsh did not get to $1"
  zpty -d kf
  exit 1
}

# Every compadd call that adds words also appends the words it matched to $kf_out; the
# calls that only ask for matches (-O, -A, -D) pass through. ^Xt is Tab, after which it saves
# the edited line and marks the line done.
zpty -w kf "PS1='' RPS1='' PS2=''; unsetopt beep; bindkey -e; LISTMAX=100000
fpath=(${(q)fpath_dir} \$fpath); autoload -Uz compinit; compinit -u -D
compadd() {
  if [[ -n \$kf_out ]] && (( ! \${@[(I)-[OAD]*]} )); then
    local -a kf_words
    builtin compadd -A kf_words \"\$@\"
    (( \$#kf_words )) && print -rl -- \$kf_words >>\$kf_out
  fi
  builtin compadd \"\$@\"
}
kf-tab() { zle expand-or-complete; print -r -- \"\$BUFFER\" >|\$kf_out:r.buffer; : >|\$kf_out:r.done }
zle -N kf-tab; bindkey '^Xt' kf-tab
: >|${(q)out}/ready"
await $out/ready

integer n=0
for line in "$@"; do
  (( ++n ))
  zpty -w kf "kf_out=${(q)out}/$n.words; : >|\$kf_out"
  # Nothing more is typed until the completion is over: keys waiting in the input can change
  # what zsh's completion does.
  zpty -n -w kf "$line"$'\x18t'
  await $out/$n.done
  zpty -n -w kf $'\x15'
done
zpty -d kf
