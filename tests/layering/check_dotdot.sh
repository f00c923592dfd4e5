#!/bin/sh
# Fails on an include whose path has a ".." part: through the links of an
# include root, "platform/../x" reaches folders the root leaves out.
# usage: check_dotdot.sh DIR...
set -u
found=$(grep -rEn --include='*.h' --include='*.cpp' \
  '^[[:space:]]*#[[:space:]]*include[[:space:]]*["<]([^">]*/)?\.\.(/|[">])' "$@")
if [ -n "$found" ]; then
  echo "$found" | sed 's/$/  <- leaves its include root/'
  exit 1
fi
echo "no include path climbs with .."
