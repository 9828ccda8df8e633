#!/bin/sh
# A stand-in for a vendor CLI, copied by a test into a folder of its own under the vendor's executable name.
# Each call appends its arguments, joined by spaces, as one line to "calls" beside the copy, then runs the shell
# code the test wrote beside it in "on-KIND", where KIND names the command line:
#   version  --version
#   status   auth status --json / login status
#   mcp      mcp ...
#   login    auth login / login
# Without that file the call exits with 127.
here=$(dirname "$0")
printf '%s\n' "$*" >>"$here/calls"
case " $* " in
  *" --version "*) kind=version ;;
  *" status "*) kind=status ;;
  *" mcp "*) kind=mcp ;;
  *" login "*) kind=login ;;
  *) kind=other ;;
esac
[ -f "$here/on-$kind" ] || exit 127
. "$here/on-$kind"
