#!/bin/sh
# Fails on code that reads a system clock itself instead of through the
# clock (src/platform/clock.h: a TimeSource, or MonotonicNow/WallNow where
# real I/O is timed), so that tests can drive every wait and time limit.
# usage: check_clock.sh DIR...
set -u
pattern='(steady_clock|system_clock|high_resolution_clock|utc_clock|[^_[:alnum:]]Clock)::now[[:space:]]*\(|[^_[:alnum:].>]time[[:space:]]*\((nullptr|NULL|0)\)|clock_gettime|gettimeofday'
found=$(grep -rEn --include='*.h' --include='*.cpp' "$pattern" "$@" |
  grep -vE '^([^:]*/)?src/platform/(clock\.(h|cpp)|context\.cpp):' |
  grep -vE '^[^:]*:[0-9]+:[[:space:]]*//')
if [ -n "$found" ]; then
  echo "$found" | sed 's|$|  <- reads a clock directly; use platform/clock.h|'
  exit 1
fi
echo "every clock read goes through the clock"
