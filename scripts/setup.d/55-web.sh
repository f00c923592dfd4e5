#!/usr/bin/env bash
# Node packages of the web dashboard (Vite, TypeScript, the Connect web client,
# the code generator) and of its browser test (playwright-core).
set -euo pipefail
dir="$(cd "$(dirname "$0")/../../web" && pwd)"
command -v npm >/dev/null || { echo "npm is required to build the web dashboard" >&2; exit 1; }
# Reinstall only when the lock file changed since the last install.
if [ ! -f "$dir/node_modules/.package-lock.json" ] || ! cmp -s "$dir/package-lock.json" "$dir/node_modules/.installed-lock"; then
  (cd "$dir" && npm ci --no-audit --no-fund --loglevel=error >/dev/null)
  cp "$dir/package-lock.json" "$dir/node_modules/.installed-lock"
fi
