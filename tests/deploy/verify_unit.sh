#!/usr/bin/env bash
# Checks a unit with systemd-analyze verify. The binary it names is not
# installed here, so a copy points ExecStart at one that is; any other
# complaint (an unknown directive, a bad value) fails the test.
set -euo pipefail
analyze=$1 unit=$2
dir=$(mktemp -d)
trap 'rm -rf "$dir"' EXIT
sed -E 's|^ExecStart=.*|ExecStart=/bin/true|' "$unit" >"$dir/$(basename "$unit")"
out=$("$analyze" verify "$dir/$(basename "$unit")" 2>&1) || { echo "$out"; exit 1; }
if [ -n "$out" ]; then echo "$out"; exit 1; fi
echo "$(basename "$unit"): no complaints"
