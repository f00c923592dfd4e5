#!/bin/sh
# Compiles, for each of HEADERS, a file that includes it with only the given
# include directories, and passes when the compiler finds none of them: the
# module these directories belong to cannot reach those headers.
# usage: check_reach.sh CXX HEADER[,HEADER...] [INCLUDE_DIR...]
set -u
cxx=$1
headers=$2
shift 2
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
flags=
for d in "$@"; do flags="$flags -I$d"; done
status=0
for header in $(echo "$headers" | tr ',' ' '); do
  printf '#include "%s"\n' "$header" >"$tmp/probe.cpp"
  # shellcheck disable=SC2086 # the build's include directories hold no spaces
  out=$("$cxx" -std=c++23 -fsyntax-only $flags "$tmp/probe.cpp" 2>&1)
  case $out in
    *"$header: No such file or directory"*) echo "$header is out of reach" ;;
    *) echo "$header is reachable"; status=1 ;;
  esac
done
exit $status
