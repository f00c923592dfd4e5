#!/usr/bin/env bash
# h2spec (HTTP/2 conformance) for the h2spec tests, pinned, built into
# .local/bin of the checkout (git-ignored). Its tag has no go.mod of its own,
# so `go install h2spec@tag` would take whatever versions of its libraries are
# newest that day; a throwaway module pins them instead.
set -euo pipefail
root="$(cd "$(dirname "$0")/../.." && pwd)"
bin="$root/.local/bin"
H2SPEC_VERSION=v2.2.1+incompatible
want="$H2SPEC_VERSION cobra v1.10.2 x/net v0.65.0 color v1.19.0"
[ -x "$bin/h2spec" ] && [ "$(cat "$bin/.h2spec.version" 2>/dev/null)" = "$want" ] && exit 0
command -v go >/dev/null || { echo "go is required for the h2spec tests" >&2; exit 1; }
mkdir -p "$bin"
mod="$(mktemp -d)"
trap 'rm -rf "$mod"' EXIT
cat >"$mod/go.mod" <<MOD
module tarnway.local/h2spec-build

go 1.21

require (
	github.com/summerwind/h2spec $H2SPEC_VERSION
	github.com/spf13/cobra v1.10.2
	golang.org/x/net v0.65.0
	github.com/fatih/color v1.19.0
)
MOD
(cd "$mod" && GOFLAGS=-mod=mod go build -o "$bin/h2spec" github.com/summerwind/h2spec/cmd/h2spec >/dev/null 2>&1) \
  || { echo "building h2spec $H2SPEC_VERSION failed" >&2; exit 1; }
echo "$want" >"$bin/.h2spec.version"
