#!/usr/bin/env bash
# Python grpcio for the interoperability tests, pinned, in a venv under
# .local/ of the checkout (git-ignored).
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
venv="$root/.local/venv"
want="grpcio==1.68.1 grpcio-tools==1.68.1"
[ -f "$venv/.installed" ] && [ "$(cat "$venv/.installed")" = "$want" ] && exit 0
command -v python3 >/dev/null || { echo "python3 is required for the interoperability tests" >&2; exit 1; }
python3 -m venv "$venv"
# shellcheck disable=SC2086
"$venv/bin/pip" install -q --disable-pip-version-check $want >/dev/null
echo "$want" >"$venv/.installed"
