#!/bin/sh
# A stand-in for an agent CLI in a pseudo-terminal. It first reports how it was started, then answers one
# command a line read from its terminal. The terminal tests drive it.
#
# The report, between "report-begin" and "report-end", one item a line:
#   arg=ARG              every argument, in order
#   env=NAME=VALUE       the initial environment, as the exec passed it (/proc/$$/environ)
#   cwd=PATH             the working folder, resolved by the kernel
#   tty=PATH size=ROWS COLS
#   ids=PID PPID PGID SID
#   fd=N TARGET          every open descriptor except the one the shell reads this script from
#   sigign=HEX           the ignored signals (the shell clears its blocked set at start, so that is not shown)
# Then "ready". Commands:
#   echo TEXT            answers "echo:TEXT"
#   flood N              N lines of output, then "flood-done"
#   prompt trust|permission
#                        a question as the vendor CLIs draw it, with colour and cursor codes
#   tree DIR             leaves processes behind that ignore SIGHUP: an orphan, a double-forked child and a
#                        child in a session of its own whose parent lingers until DIR/go exists. Each writes
#                        its id to DIR/orphan, DIR/double or DIR/escapee; the lingering parent to DIR/middle.
#                        Answers "tree-ready" once all four are written.
#   exit N               exits with status N
# Every SIGWINCH prints "winch ROWS COLS".

self=$(readlink -f "$0")

echo report-begin
for arg in "$@"; do echo "arg=$arg"; done
tr '\0' '\n' </proc/$$/environ | sed 's/^/env=/'
echo "cwd=$(readlink /proc/$$/cwd)"
echo "tty=$(tty)"
echo "size=$(stty size)"
read -r stat </proc/$$/stat
set -- ${stat##*) }
echo "ids=$$ $2 $3 $4"
# Listed by another process that writes straight to the terminal, so that no pipe or folder listing of the
# shell's own shows up among its descriptors.
find /proc/$$/fd -mindepth 1 ! -lname "$self" -printf 'fd=%f %l\n'
while read -r key value; do
  case $key in
    SigIgn:) echo "sigign=$value" ;;
  esac
done </proc/$$/status
echo report-end

# A process that writes its id to the file $1, ignores SIGHUP (an ignored signal survives exec) and lingers.
linger='trap "" HUP; echo $$ >"$1.tmp" && mv "$1.tmp" "$1"; exec sleep 1000'

tree() {
  dir=$1
  (sh -c "$linger" linger "$dir/orphan" &)
  ( (sh -c "$linger" linger "$dir/double" &) &)
  (
    trap '' HUP
    sh -c 'echo $PPID >"$1"' middle "$dir/middle"
    setsid sh -c "$linger" linger "$dir/escapee" &
    while [ ! -e "$dir/go" ]; do sleep 0.02; done
  ) &
  while [ ! -s "$dir/orphan" ] || [ ! -s "$dir/double" ] || [ ! -s "$dir/escapee" ] || [ ! -s "$dir/middle" ]; do
    sleep 0.02
  done
  echo tree-ready
}

prompt() {
  case $1 in
    trust) printf '\033[2J\033[H\033[1;33mDo you trust the files in this folder?\033[0m\r\n\033[2K\033[1G\342\235\257 1. Yes, I trust this folder\r\n  2. No, exit\r\n' ;;
    permission) printf '\033[36mDo you want to\033[0m\033[1Cmake this edit?\r\n\033[32m\342\235\257 1. Yes\033[0m\r\n  2. No\r\n' ;;
  esac
}

interrupted=
trap 'interrupted=1; echo "winch $(stty size)"' WINCH
echo ready
while :; do
  if ! IFS= read -r line; then
    # A trapped signal ends the read as end of input would; only the real end stops the loop.
    [ -n "$interrupted" ] || break
    interrupted=
    continue
  fi
  case $line in
    "echo "*) echo "echo:${line#echo }" ;;
    "flood "*) yes "flood: the quick brown fox jumps over the lazy dog 0123456789" | head -n "${line#flood }"; echo flood-done ;;
    "prompt "*) prompt "${line#prompt }" ;;
    "tree "*) tree "${line#tree }" ;;
    "exit "*) exit "${line#exit }" ;;
    "") ;;
    *) echo "unknown:$line" ;;
  esac
done
