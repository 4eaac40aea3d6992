# keyferry's remote side: one fixed script for every change keyferry makes on a server. keyferry
# runs one operation per SSH command, as root:
#
#   sudo -n /bin/sh -c "$SCRIPT" keyferry OP ARG...
#
# so every path arrives as one argument and no shell parses it again. A deployment is inspect,
# (the SFTP uploads into /tmp), stage, switch, reload; discard removes what an interrupted run
# staged.
#
# Standard output carries nothing but reports, after the header line "keyferry-remote 1 OP":
#   WORD WORD ...   a record; every word is this script's own (a kind, a number, a hash)
#   | TEXT          a line that a command printed, belonging to the record before it
#   done            the operation ran to its end
# What the commands run here print is captured and reported under their record; anything else
# (sudo's warnings, a login script's chatter) goes to standard error and is never taken for a
# result. Results are judged by exit status only.
#
# Names keyferry gives this script for a target path P whose hash is H:
#   DIR/.keyferry-H-RUN-new   the new file staged beside P: root-owned 0600 until the switch
#   DIR/.keyferry-H-RUN-old   a hard link to the file P held, kept until the switch is settled
#   DIR/.keyferry-H-RUN-bak   a copy of P on its way to P.backup
#   /tmp/temp_cert_PID_NS-H   the upload: the SSH user's own 0600 file
# so whatever a killed run leaves behind, the next run for the same P finds.
#
# No backslash appears in this file: some login shells read one inside single quotes.

set -u
umask 022
# keyferry may be gone (a signal, a lost connection) while the operation runs: a report that
# cannot be written fails as a write, it does not end the operation half-way.
trap '' PIPE
ssh_uid=${SUDO_UID:-0}
gone=0
nl='
'

rec() { printf "%s$nl" "$*" || gone=1; }
txt() {
  if [ -n "$1" ]; then printf "%s$nl" "$1" | sed 's/^/| /' || gone=1; fi
  return 0
}
# Runs a command; $out holds what it printed on both streams, $st its exit status.
run() {
  out=$("$@" 2>&1)
  st=$?
}
# A web server's test or reload may hang: it is ended after $limit seconds where the server has
# timeout(1), and then exits with 124 (137 once it had to be killed).
bounded() {
  if command -v timeout >/dev/null 2>&1; then
    timeout -k 5 "$limit" "$@"
  else
    "$@"
  fi
}
sum_of() {
  s=$(sha256sum <"$1") || return 1
  printf '%s' "${s%% *}"
}
# Only names that runs of this script create are ever removed by pattern.
ours() {
  case $1 in
  /tmp/temp_cert_*) [ -f "$1" ] && [ ! -L "$1" ] && [ "$(stat -c %u -- "$1")" = "$ssh_uid" ] ;;
  */.keyferry-*) true ;;
  *) false ;;
  esac
}

# inspect CLEAN (I PATH DIR HASH BACKUP)...
# What each target is now, and what earlier runs left behind (removed when CLEAN is 1):
#   user UID                                the SSH user
#   target I KIND PARENT UID GID MODE SUM   KIND: missing, file, dir, other or unreadable;
#                                           PARENT is 1 when DIR is a directory
#   backup I SUM                            of P.backup ("-": there is none)
#   removed I or leftover I, then | PATH
inspect() {
  clean=$1
  shift
  rec user "$ssh_uid"
  while [ $# -ge 5 ]; do
    i=$1 p=$2 d=$3 h=$4 b=$5
    shift 5
    kind=missing meta='- - -' sum=- parent=0 bsum=- why=
    [ -d "$d" ] && parent=1
    if [ -d "$p" ]; then
      kind=dir
    elif [ -f "$p" ]; then
      kind=file
      if ! meta=$(stat -L -c '%u %g %a' -- "$p" 2>&1) || ! sum=$(sum_of "$p" 2>&1); then
        kind=unreadable why="$meta $sum" meta='- - -' sum=-
      fi
    elif [ -e "$p" ] || [ -L "$p" ]; then
      kind=other
    fi
    rec target "$i" $kind $parent $meta $sum
    txt "$why"
    if [ -f "$b" ]; then bsum=$(sum_of "$b") || bsum=-; fi
    rec backup "$i" $bsum
    for f in "$d"/.keyferry-"$h"-* /tmp/temp_cert_*-"$h"; do
      { [ -e "$f" ] || [ -L "$f" ]; } && ours "$f" || continue
      if [ "$clean" = 1 ]; then
        rm -f -- "$f" && rec removed "$i" && txt "$f"
      else
        rec leftover "$i"
        txt "$f"
      fi
    done
  done
}

# stage (I PATH DIR UPLOAD STAGED SUM BACKUP BAKSTAGE DOBACKUP)...
# Moves each upload ("-": the target already holds the new content) beside its target as a
# root-owned 0600 file and checks its content against SUM, then backs up each target whose
# DOBACKUP is 1 (P.backup.1 and P.backup.2 keep the generations before). Nothing live changes.
#   mkdir I ST, stage I ST, verify I ok|bad, backup I ST   each with what the command printed
#   staged; or discarded, after the first failure, with every staged file and upload removed
stage_files() {
  while [ $# -ge 9 ]; do
    i=$1 d=$3 up=$4 new=$5 want=$6
    shift 9
    [ "$up" = - ] && continue
    if [ ! -d "$d" ]; then
      run mkdir -p -- "$d"
      rec mkdir "$i" $st
      txt "$out"
      [ $st -eq 0 ] || return 1
    fi
    # The upload must still be the SSH user's own file, as keyferry wrote it.
    if [ -L "$up" ] || [ ! -f "$up" ] || [ "$(stat -c %u -- "$up" 2>/dev/null)" != "$ssh_uid" ]; then
      rec stage "$i" 1
      txt "$up is not the upload keyferry made"
      return 1
    fi
    run mv -T -- "$up" "$new"
    [ $st -eq 0 ] && run chown -- 0:0 "$new"
    [ $st -eq 0 ] && run chmod -- 600 "$new"
    rec stage "$i" $st
    txt "$out"
    [ $st -eq 0 ] || return 1
    got=$(sum_of "$new") || got=-
    if [ "$got" != "$want" ]; then
      rec verify "$i" bad
      return 1
    fi
    rec verify "$i" ok
  done
}
backup_files() {
  while [ $# -ge 9 ]; do
    i=$1 p=$2 b=$7 tmp=$8 dobackup=$9
    shift 9
    [ "$dobackup" = 1 ] || continue
    # The copy is made whole first; only then do the older generations move up to make room.
    run cp -p -- "$p" "$tmp"
    [ $st -eq 0 ] && [ -e "$b.1" ] && run mv -fT -- "$b.1" "$b.2"
    [ $st -eq 0 ] && [ -e "$b" ] && run mv -fT -- "$b" "$b.1"
    [ $st -eq 0 ] && run mv -T -- "$tmp" "$b"
    [ $st -eq 0 ] || rm -f -- "$tmp"
    rec backup "$i" $st
    txt "$out"
    [ $st -eq 0 ] || return 1
  done
}
discard_staged() {
  while [ $# -ge 9 ]; do
    [ "$4" != - ] && rm -f -- "$4" "$5"
    shift 9
  done
}
stage() {
  if stage_files "$@" && backup_files "$@"; then
    rec staged
    # keyferry went away meanwhile: nobody is left to switch or discard what was staged.
    [ "$gone" = 0 ] && return 0
  fi
  discard_staged "$@"
  rec discarded
}

# switch TEST LIMIT (I PATH STAGED OLD EXISTED OWNER GROUP MODE)...
# Gives each staged file ("-": the target stays as it is) its final owner, group and mode, then
# renames them over their targets, each existing target first kept as OLD. Should a rename fail,
# the ones done are undone at once: the old files come back and new ones are removed. With a
# TEST (httpd, nginx, apache2; "none" for no test) the web server's configuration test runs
# next; when it fails the same undo runs and the test runs again. No signal stops this part
# half-way: once begun it ends with the whole old or the whole new set.
#   ready I ST; switch I ST (a failed rename) and restored ST (the undo); or switched
#   test ST; after a failed test restored ST and retest ST (each with the test's output)
test_command() {
  case $1 in
  httpd) bounded httpd -t ;;
  nginx) bounded nginx -t ;;
  apache2) bounded apache2ctl -t ;;
  esac
}
# Some test programs report a good configuration with a non-zero status; their words count.
test_passed() {
  [ "$1" -eq 0 ] || printf "%s$nl" "$2" | grep -qi -e 'syntax ok' -e 'test is successful'
}
# The test in a shell of its own, where the signals ignored here take effect again.
run_test() {
  out=$(
    trap - HUP INT TERM PIPE
    test_command "$1" 2>&1
  )
  st=$?
}
prepare_staged() {
  while [ $# -ge 8 ]; do
    i=$1 new=$3
    [ "$new" = - ] && shift 8 && continue
    run chown -- "$6:$7" "$new"
    [ $st -eq 0 ] && run chmod -- "$8" "$new"
    shift 8
    rec ready "$i" $st
    txt "$out"
    [ $st -eq 0 ] || return 1
  done
}
# Renames the staged files over their targets; on a failure $failed names the target.
rename_staged() {
  failed=-
  while [ $# -ge 8 ]; do
    i=$1 p=$2 new=$3 old=$4 existed=$5
    shift 8
    [ "$new" = - ] && continue
    st=0 out=
    if [ "$existed" = 1 ]; then
      run ln -P -- "$p" "$old"
      # A file system without hard links gets a copy.
      [ $st -eq 0 ] || run cp -p -- "$p" "$old"
    fi
    [ $st -eq 0 ] && run mv -T -- "$new" "$p"
    if [ $st -ne 0 ]; then
      rec switch "$i" $st
      txt "$out"
      failed=$i
      return 1
    fi
  done
}
# Puts back what the targets held, up to the failed one ($failed; "-": all were renamed).
restore_targets() {
  rst=0 rout=
  while [ $# -ge 8 ]; do
    i=$1 p=$2 new=$3 old=$4 existed=$5
    shift 8
    [ "$new" = - ] && continue
    # A rename that failed changed nothing: its target holds what it held.
    [ "$i" = "$failed" ] && break
    if [ "$existed" = 1 ]; then
      run mv -T -- "$old" "$p"
    else
      run rm -f -- "$p"
    fi
    [ $st -eq 0 ] || rst=$st rout="$rout$out"
  done
  rec restored $rst
  txt "$rout"
}
remove_switch_leftovers() {
  while [ $# -ge 8 ]; do
    [ "$3" != - ] && rm -f -- "$3" "$4"
    shift 8
  done
}
switch() {
  kind=$1 limit=$2
  shift 2
  trap '' HUP INT TERM
  if prepare_staged "$@"; then
    if rename_staged "$@"; then
      rec switched
      if [ "$kind" != none ]; then
        run_test "$kind"
        rec test $st
        txt "$out"
        if ! test_passed $st "$out"; then
          restore_targets "$@"
          run_test "$kind"
          rec retest $st
          txt "$out"
        fi
      fi
    else
      restore_targets "$@"
    fi
  fi
  remove_switch_leftovers "$@"
}

# reload SERVICE LIMIT
# Reloads the service through systemctl, else through service.
#   reload ST with the output of the command that succeeded, or of both when neither did
reload() {
  limit=$2
  run bounded systemctl reload "$1"
  if [ $st -ne 0 ]; then
    first=$out
    run bounded service "$1" reload
    [ $st -eq 0 ] || out="$first${first:+
}$out"
  fi
  rec reload $st
  txt "$out"
}

# discard PATH...
# Removes files an interrupted run staged or uploaded (names of this script's runs only).
#   removed, then | PATH, for each one that was there
discard() {
  for f in "$@"; do
    { [ -e "$f" ] || [ -L "$f" ]; } && ours "$f" || continue
    rm -f -- "$f" && rec removed && txt "$f"
  done
}

op=${1:-}
[ $# -gt 0 ] && shift
rec keyferry-remote 1 "$op"
case $op in
inspect | stage | switch | reload | discard) "$op" "$@" ;;
*)
  rec error unknown-operation
  exit 2
  ;;
esac
rec done
